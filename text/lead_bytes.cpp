/*
 * Tells a trail byte from the parity of the lead-byte run before it.
 */
#include "text/lead_bytes.h"

namespace scriptfix {

bool IsTrailByte(std::string_view s, std::size_t i, const LeadBytes& lead) {
  std::size_t run = 0;
  while (run < i && lead.IsLead(s[i - 1 - run])) ++run;
  return run % 2 == 1;
}

}  // namespace scriptfix

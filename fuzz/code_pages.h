// The code pages the fuzz targets try, each as the library's lead-byte table and as the literal
// one, built separately so a mistake in either shows as a difference.
#pragma once

#include <cstdlib>

#include "fuzz/literal.h"
#include "text/lead_bytes.h"

namespace scriptfix::fuzz {

struct CodePagePair {
  LeadBytes lead;
  literal::CodePage literal;
};

// 936 most often, since the scripts are written in it; then 932 (other lead bytes), a single-byte
// code page, and one in which every high byte leads (long lead runs everywhere).
inline CodePagePair PickCodePage(unsigned char selector) {
  CodePagePair pair;
  switch (selector % 5) {
    case 0:
    case 1:
      pair.lead = LeadBytes::CodePage936();
      pair.literal = literal::Cp936();
      break;
    case 2:
      pair.lead.AddRange(0x81, 0x9F);
      pair.lead.AddRange(0xE0, 0xFC);
      pair.literal = literal::Cp932();
      break;
    case 3:
      pair.literal = literal::SingleByte();
      break;
    default:
      pair.lead.AddRange(0x80, 0xFF);
      pair.literal = literal::CodePageWithLeads(0x80, 0xFF);
      break;
  }
  return pair;
}

// A difference from the literal algorithm: libFuzzer keeps the input that shows it.
#define SCRIPTFIX_FUZZ_CHECK(cond)                                              \
  do {                                                                          \
    if (!(cond)) {                                                              \
      __builtin_printf("%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                             \
    }                                                                           \
  } while (0)

}  // namespace scriptfix::fuzz

// POSIX: scripts are taken to be in code page 936; the terminal takes UTF-8.
#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

#include "platform/encoding.h"
#include "platform/system_posix.h"
#include "text/bytes.h"

namespace scriptfix::platform {

const LeadBytes& ContentLeadBytes() {
  static const LeadBytes lead = LeadBytes::CodePage936();
  return lead;
}

const LeadBytes& PathLeadBytes() {
  static const LeadBytes none;
  return none;
}

bool EndsWithFullStop(std::string_view text) {
  // 。, ． and ｡ in UTF-8, as a system's messages in a UTF-8 locale would end.
  for (std::string_view stop : {"\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1"}) {
    if (text.ends_with(stop)) return true;
  }
  return false;
}

bool SameTextIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

std::string FromUtf8(std::string_view utf8) { return std::string(utf8); }

std::string ContentToTerminal(std::string_view content) {
  // Opened once (the command line's log is its only user, on one thread) and reset each time.
  static iconv_t cd = iconv_open("UTF-8", "CP936");
  if (reinterpret_cast<std::intptr_t>(cd) == -1) {
    throw std::runtime_error("iconv_open CP936: " + SysErrorMessage(errno));
  }
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  std::string out;
  out.reserve(content.size() * 3 / 2 + 8);
  char buffer[256];
  // iconv's input is not const on every C library; it only reads it.
  char* in = const_cast<char*>(content.data());
  std::size_t in_left = content.size();
  while (in_left > 0) {
    char* to = buffer;
    std::size_t to_left = sizeof buffer;
    const std::size_t done = iconv(cd, &in, &in_left, &to, &to_left);
    out.append(buffer, static_cast<std::size_t>(to - buffer));
    if (done != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
    // EILSEQ: no character begins here; EINVAL: the content ends inside one.
    AppendHexEscape(out, *in);
    ++in;
    --in_left;
  }
  return out;
}

}  // namespace scriptfix::platform

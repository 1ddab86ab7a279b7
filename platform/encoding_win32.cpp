// Windows: the ANSI code page, as the system has it.
#include "platform/encoding.h"
#include "platform/system_win32.h"
#include "text/bytes.h"

namespace scriptfix::platform {
namespace {

LeadBytes SystemLeadBytes() {
  LeadBytes lead;
  CPINFO info;
  if (GetCPInfo(CP_ACP, &info) && info.MaxCharSize > 1) {
    for (int i = 0; i + 1 < MAX_LEADBYTES && info.LeadByte[i]; i += 2) {
      lead.AddRange(info.LeadByte[i], info.LeadByte[i + 1]);
    }
  }
  return lead;
}

}  // namespace

const LeadBytes& ContentLeadBytes() {
  static const LeadBytes lead = SystemLeadBytes();
  return lead;
}

const LeadBytes& PathLeadBytes() { return ContentLeadBytes(); }

bool SameTextIgnoringCase(std::string_view a, std::string_view b) {
  return CompareStringA(LOCALE_USER_DEFAULT, NORM_IGNORECASE, a.data(), static_cast<int>(a.size()),
                        b.data(), static_cast<int>(b.size())) == CSTR_EQUAL;
}

bool EndsWithFullStop(std::string_view text) {
  if (text.empty()) return false;
  // The last character: its two bytes when the last one is the second of a double-byte one.
  const std::size_t last =
      IsTrailByte(text, text.size() - 1, ContentLeadBytes()) ? text.size() - 2 : text.size() - 1;
  wchar_t c[2];
  const int n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data() + last,
                                    static_cast<int>(text.size() - last), c, 2);
  // 。, ． and ｡ (code page 932's single-byte one).
  return n == 1 && (c[0] == L'\u3002' || c[0] == L'\uFF0E' || c[0] == L'\uFF61');
}

std::string FromUtf8(std::string_view utf8) {
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  int m = WideCharToMultiByte(CP_ACP, 0, wide.data(), n, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(m), '\0');
  WideCharToMultiByte(CP_ACP, 0, wide.data(), n, out.data(), m, nullptr, nullptr);
  return out;
}

// The console conversion is WriteText's; files and pipes get the ANSI bytes, as for paths.
std::string ContentToTerminal(std::string_view content) { return std::string(content); }

}  // namespace scriptfix::platform

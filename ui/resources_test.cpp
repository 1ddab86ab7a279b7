// The program and its tests link the same resources: the icon and the manifest. Both executables
// carry version information, read back here from the files the build made.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

namespace {

// Looks the resource up in the running test executable itself and gives its bytes as a view; a
// missing resource gives an empty view, which the size checks and searches below then fail on.
std::string_view Resource(const wchar_t* name, const wchar_t* type) {
  HRSRC found = FindResourceW(nullptr, name, type);
  if (!found) return {};
  auto* data = static_cast<const char*>(LockResource(LoadResource(nullptr, found)));
  return {data, SizeofResource(nullptr, found)};
}

#pragma pack(push, 2)
// Packing to 2 keeps the layout of the stored group-icon directory: a 6-byte header and 14-byte
// entries, where default alignment would put the first entry at offset 8 and pad each entry to 16.
struct GroupIconEntry {
  BYTE width, height, colors, reserved;
  WORD planes, bit_count;
  DWORD bytes;
  WORD id;
};
struct GroupIcon {
  WORD reserved, type, count;
  // One entry is declared; count, checked below, tells how many actually follow.
  GroupIconEntry entries[1];
};
#pragma pack(pop)

TEST(Resources, OneIcon32By32In32BitColourWithTransparency) {
  std::string_view group = Resource(L"MAINICON", MAKEINTRESOURCEW(14));  // RT_GROUP_ICON
  // Enough bytes for the header and one whole entry before any field is read.
  ASSERT_GE(group.size(), sizeof(GroupIcon));
  const auto& dir = *reinterpret_cast<const GroupIcon*>(group.data());
  ASSERT_EQ(dir.count, 1);
  EXPECT_EQ(dir.entries[0].width, 32);
  EXPECT_EQ(dir.entries[0].height, 32);
  EXPECT_EQ(dir.entries[0].bit_count, 32);

  // The entry's id names the image resource itself, of type 3 (RT_ICON): a BITMAPINFOHEADER and
  // then 4-byte pixels whose fourth byte is alpha.
  std::string_view image = Resource(MAKEINTRESOURCEW(dir.entries[0].id), MAKEINTRESOURCEW(3));
  // The header plus 32 × 32 × 4 = 4096 bytes of colour must be there before the pixels are walked.
  ASSERT_GE(image.size(), sizeof(BITMAPINFOHEADER) + 32 * 32 * 4);
  const auto& header = *reinterpret_cast<const BITMAPINFOHEADER*>(image.data());
  EXPECT_EQ(header.biWidth, 32);
  EXPECT_EQ(header.biBitCount, 32);
  int transparent = 0, opaque = 0;
  const auto* pixels = reinterpret_cast<const BYTE*>(image.data() + header.biSize);
  for (int i = 0; i < 32 * 32; ++i) {
    const BYTE alpha = pixels[i * 4 + 3];
    transparent += alpha == 0;
    opaque += alpha == 255;
  }
  // At least one fully clear pixel and more than 256 of the 1024 fully solid: drawn with alpha,
  // neither blank nor a filled square.
  EXPECT_GT(transparent, 0);
  EXPECT_GT(opaque, 32 * 32 / 4);
  EXPECT_NE(LoadImageW(GetModuleHandleW(nullptr), L"MAINICON", IMAGE_ICON, 32, 32, 0), nullptr);
}

TEST(Resources, ManifestAsksForThemesTheCallersRightsAndDpiAwareness) {
  // Resource 1 of type 24 (RT_MANIFEST), searched as raw text, so quotes and spacing must match
  // exactly.
  std::string_view manifest = Resource(MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  for (const char* part : {"name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
                           "<requestedExecutionLevel level=\"asInvoker\"", ">true</dpiAware>"}) {
    EXPECT_NE(manifest.find(part), std::string_view::npos) << part;
  }
}

TEST(Resources, ManifestTakesEffect) {
  // A button is one of version 6 of the common controls, from the side-by-side store.
  HWND button = CreateWindowExW(0, L"BUTTON", L"", 0, 0, 0, 10, 10, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(button, nullptr);
  // The address of the class's window procedure lies in the module that registered BUTTON; it is
  // cast only because the flag below takes an address in that parameter.
  auto proc = reinterpret_cast<LPCWSTR>(GetClassLongPtrW(button, GCLP_WNDPROC));
  DestroyWindow(button);
  HMODULE module = nullptr;
  // The unchanged reference count means the handle needs no release.
  ASSERT_TRUE(GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, proc,
      &module));
  wchar_t path[MAX_PATH] = L"";
  GetModuleFileNameW(module, path, MAX_PATH);
  // Lowered so that the search does not depend on the case of the path.
  CharLowerW(path);
  EXPECT_NE(std::wstring(path).find(L"microsoft.windows.common-controls_6595b64144ccf1df_6.0."),
            std::wstring::npos)
      << path;
  EXPECT_TRUE(IsProcessDPIAware());
}

// An executable of the build: the test is built beside them.
std::wstring BesideTheTest(const wchar_t* name) {
  std::wstring path(MAX_PATH, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), MAX_PATH));
  // Keeps everything up to the last slash of either kind; with no slash, npos + 1 wraps to 0 and
  // only the name is returned.
  return path.substr(0, path.find_last_of(L"\\/") + 1) + name;
}

// A file's version information, as the shell's Properties dialog reads it: the strings of the
// first language and code page its translation table names.
class VersionInfo {
 public:
  // found() is false when the size is zero or the read fails; without a translation table it stays
  // true, but every String gives "(none)".
  explicit VersionInfo(const std::wstring& file) {
    DWORD ignored = 0;
    data_.resize(GetFileVersionInfoSizeW(file.c_str(), &ignored));
    if (data_.empty() ||
        !GetFileVersionInfoW(file.c_str(), 0, static_cast<DWORD>(data_.size()), data_.data())) {
      data_.clear();
      return;
    }
    const WORD* translation = nullptr;
    UINT size = 0;
    if (!Query(L"\\VarFileInfo\\Translation", translation, size) || size < 2 * sizeof(WORD)) {
      return;
    }
    wchar_t block[32];
    // Four upper-case hex digits each: language 0x0409 and code page 0x04B0 give
    // \StringFileInfo\040904B0\.
    swprintf(block, 32, L"\\StringFileInfo\\%04X%04X\\", translation[0], translation[1]);
    strings_ = block;
  }

  bool found() const { return !data_.empty(); }

  std::wstring String(const wchar_t* name) const {
    const wchar_t* text = nullptr;
    UINT length = 0;
    // wcsnlen stops at the first null within the reported length, so a counted terminator is not
    // kept.
    if (strings_.empty() || !Query((strings_ + name).c_str(), text, length) || length == 0) {
      return L"(none)";
    }
    return std::wstring(text, wcsnlen(text, length));
  }

  // FILEVERSION and PRODUCTVERSION as "a.b.c.d".
  std::wstring Numbers(bool product) const {
    const VS_FIXEDFILEINFO* fixed = nullptr;
    UINT size = 0;
    // The root block is the fixed part; its size and signature are checked before any number is
    // read from it.
    if (!Query(L"\\", fixed, size) || size < sizeof *fixed || fixed->dwSignature != 0xFEEF04BD) {
      return L"(none)";
    }
    const DWORD ms = product ? fixed->dwProductVersionMS : fixed->dwFileVersionMS;
    const DWORD ls = product ? fixed->dwProductVersionLS : fixed->dwFileVersionLS;
    return std::to_wstring(HIWORD(ms)) + L"." + std::to_wstring(LOWORD(ms)) + L"." +
           std::to_wstring(HIWORD(ls)) + L"." + std::to_wstring(LOWORD(ls));
  }

 private:
  template <typename T>
  bool Query(const wchar_t* path, const T*& out, UINT& size) const {
    void* at = nullptr;
    if (data_.empty() || !VerQueryValueW(data_.data(), path, &at, &size)) return false;
    out = static_cast<const T*>(at);
    return true;
  }

  std::vector<BYTE> data_;
  std::wstring strings_;
};

TEST(Resources, EachExecutableCarriesTheProjectsVersionAndItsOwnDescription) {
  const std::string project = SCRIPTFIX_VERSION;  // the CMake project's, e.g. 1.0.0
  // Widened character by character, which holds for the digits and dots of a version.
  const std::wstring version(project.begin(), project.end());
  const struct {
    const wchar_t* file;
    const wchar_t* description;
  } cases[] = {
      {L"scriptfix.exe",
       L"scriptfix window: rewrites QuestDiary paths and HardDisk markers in script files"},
      {L"scriptfix-cli.exe",
       L"scriptfix command line: rewrites QuestDiary paths and HardDisk markers in script files"},
  };
  for (const auto& c : cases) {
    const VersionInfo info(BesideTheTest(c.file));
    ASSERT_TRUE(info.found()) << "no version information in " << BesideTheTest(c.file);
    EXPECT_EQ(info.String(L"ProductName"), L"scriptfix") << c.file;
    EXPECT_EQ(info.String(L"ProductVersion"), version) << c.file;
    EXPECT_EQ(info.String(L"FileVersion"), version) << c.file;
    EXPECT_EQ(info.String(L"FileDescription"), c.description) << c.file;
    EXPECT_EQ(info.String(L"OriginalFilename"), c.file) << c.file;
    // The fixed numbers always have four parts, so the three-part project version gains ".0":
    // 1.0.0 becomes 1.0.0.0.
    EXPECT_EQ(info.Numbers(false), version + L".0") << c.file;
    EXPECT_EQ(info.Numbers(true), version + L".0") << c.file;
  }
}

}  // namespace

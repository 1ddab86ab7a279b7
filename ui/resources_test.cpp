// The program and its tests link the same resources: the icon and the manifest.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

namespace {

std::string_view Resource(const wchar_t* name, const wchar_t* type) {
  HRSRC found = FindResourceW(nullptr, name, type);
  if (!found) return {};
  auto* data = static_cast<const char*>(LockResource(LoadResource(nullptr, found)));
  return {data, SizeofResource(nullptr, found)};
}

#pragma pack(push, 2)
struct GroupIconEntry {
  BYTE width, height, colors, reserved;
  WORD planes, bit_count;
  DWORD bytes;
  WORD id;
};
struct GroupIcon {
  WORD reserved, type, count;
  GroupIconEntry entries[1];
};
#pragma pack(pop)

TEST(Resources, OneIcon32By32In32BitColourWithTransparency) {
  std::string_view group = Resource(L"MAINICON", MAKEINTRESOURCEW(14));  // RT_GROUP_ICON
  ASSERT_GE(group.size(), sizeof(GroupIcon));
  const auto& dir = *reinterpret_cast<const GroupIcon*>(group.data());
  ASSERT_EQ(dir.count, 1);
  EXPECT_EQ(dir.entries[0].width, 32);
  EXPECT_EQ(dir.entries[0].height, 32);
  EXPECT_EQ(dir.entries[0].bit_count, 32);

  std::string_view image = Resource(MAKEINTRESOURCEW(dir.entries[0].id), MAKEINTRESOURCEW(3));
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
  EXPECT_GT(transparent, 0);
  EXPECT_GT(opaque, 32 * 32 / 4);
  EXPECT_NE(LoadImageW(GetModuleHandleW(nullptr), L"MAINICON", IMAGE_ICON, 32, 32, 0), nullptr);
}

TEST(Resources, ManifestAsksForThemesTheCallersRightsAndDpiAwareness) {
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
  auto proc = reinterpret_cast<LPCWSTR>(GetClassLongPtrW(button, GCLP_WNDPROC));
  DestroyWindow(button);
  HMODULE module = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, proc,
      &module));
  wchar_t path[MAX_PATH] = L"";
  GetModuleFileNameW(module, path, MAX_PATH);
  CharLowerW(path);
  EXPECT_NE(std::wstring(path).find(L"microsoft.windows.common-controls_6595b64144ccf1df_6.0."),
            std::wstring::npos)
      << path;
  EXPECT_TRUE(IsProcessDPIAware());
}

}  // namespace

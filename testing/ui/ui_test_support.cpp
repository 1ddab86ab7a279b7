#include "testing/ui/ui_test_support.h"

#include <commctrl.h>
#include <gtest/gtest.h>
#include <shlobj.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ostream>

#include "ui/ansi.h"

namespace scriptfix::ui::testing {
namespace {

ThreadWindowWatch* current_watch = nullptr;

struct Search {
  std::wstring wanted;
  bool by_class;
  HWND found = nullptr;
};

BOOL CALLBACK Visit(HWND hwnd, LPARAM data) {
  auto& search = *reinterpret_cast<Search*>(data);
  std::wstring value;
  if (search.by_class) {
    wchar_t name[256] = L"";
    GetClassNameW(hwnd, name, 256);
    value = name;
  } else {
    value = WindowText(hwnd);
  }
  if (value == search.wanted && (!search.by_class || IsWindowVisible(hwnd))) {
    search.found = hwnd;
    return FALSE;
  }
  return TRUE;
}

// Prints a window of this thread and its children: what a watch that gave up was looking at.
BOOL CALLBACK Describe(HWND hwnd, LPARAM depth) {
  wchar_t name[64] = L"";
  GetClassNameW(hwnd, name, 64);
  std::fprintf(stderr, "%*s%ls%s \"%ls\"\n", static_cast<int>(depth) * 2, "", name,
               IsWindowVisible(hwnd) ? "" : " (hidden)", WindowText(hwnd).c_str());
  if (std::wstring(name) == WC_TREEVIEWW) {
    std::fprintf(stderr, "%*sselected \"%ls\"\n", static_cast<int>(depth) * 2 + 2, "",
                 SelectedFolderName(GetParent(hwnd)).c_str());
  }
  if (depth == 0) EnumChildWindows(hwnd, Describe, 1);
  return TRUE;
}

// Of a thread's windows, the first shown one of a class.
struct ShownOfClass {
  const wchar_t* name;
  HWND found = nullptr;
};

BOOL CALLBACK FindShownOfClass(HWND hwnd, LPARAM data) {
  auto* want = reinterpret_cast<ShownOfClass*>(data);
  wchar_t name[16] = L"";
  GetClassNameW(hwnd, name, 16);
  if (std::wstring(name) == want->name && IsWindowVisible(hwnd)) {
    want->found = hwnd;
    return FALSE;
  }
  return TRUE;
}

void PostKey(HWND hwnd, WORD key) {
  PostMessageW(hwnd, WM_KEYDOWN, key, 1);
  PostMessageW(hwnd, WM_KEYUP, key, 0xC0000001);
}

}  // namespace

BrowseTree::BrowseTree() {
  static int count = 0;
  root_ = "C:\\sfui" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(count++);
  CreateDirectoryA(root_.c_str(), nullptr);
  made_.push_back(root_);
}

BrowseTree::~BrowseTree() {
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) RemoveDirectoryA(it->c_str());
}

std::string BrowseTree::Mkdir(const std::string& rel) {
  std::string path = root_ + "\\";
  for (std::size_t i = 0; i <= rel.size(); ++i) {
    if (i == rel.size() || rel[i] == '\\') {
      if (CreateDirectoryA(path.c_str(), nullptr)) made_.push_back(path);
    }
    if (i < rel.size()) path.push_back(rel[i]);
  }
  return path;
}

void BrowseTree::LastReadDaysAgo(int days) {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  ULARGE_INTEGER at{{now.dwLowDateTime, now.dwHighDateTime}};
  at.QuadPart -= static_cast<ULONGLONG>(days) * 24 * 3600 * 10'000'000;
  const FILETIME then{at.LowPart, at.HighPart};
  for (const std::string& folder : made_) {
    HANDLE handle = CreateFileA(folder.c_str(), FILE_WRITE_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    EXPECT_NE(handle, INVALID_HANDLE_VALUE) << folder;
    if (handle == INVALID_HANDLE_VALUE) continue;
    EXPECT_TRUE(SetFileTime(handle, nullptr, &then, nullptr)) << folder;
    CloseHandle(handle);
  }
}

RECT RectInParent(HWND hwnd) {
  RECT r;
  GetWindowRect(hwnd, &r);
  MapWindowPoints(HWND_DESKTOP, GetParent(hwnd), reinterpret_cast<POINT*>(&r), 2);
  return r;
}

RECT Scaled(const TRect96& r) {
  const int dpi = SystemDpi();
  return {MulDiv(r.left, dpi, 96), MulDiv(r.top, dpi, 96), MulDiv(r.left + r.width, dpi, 96),
          MulDiv(r.top + r.height, dpi, 96)};
}

std::wstring WindowText(HWND hwnd) {
  std::wstring text(GetWindowTextLengthW(hwnd) + 1, L'\0');
  text.resize(GetWindowTextW(hwnd, text.data(), static_cast<int>(text.size())));
  return text;
}

HWND FindChildWithText(HWND parent, const std::wstring& text) {
  Search search{text, false};
  EnumChildWindows(parent, Visit, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

HWND FindChildOfClass(HWND parent, const std::wstring& class_name) {
  Search search{class_name, true};
  EnumChildWindows(parent, Visit, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

ErrorCapture::ErrorCapture() : saved_(Application->ErrorBox) {
  Application->ErrorBox = [this](HWND owner, const std::wstring& text, const std::wstring& caption,
                                 UINT type) {
    boxes.push_back({owner, text, caption, type});
  };
}

ErrorCapture::~ErrorCapture() { Application->ErrorBox = saved_; }

MessageBoxCapture::MessageBoxCapture(int answer)
    : answer(answer), saved_(Application->OnMessageBox) {
  Application->OnMessageBox = [this](HWND owner, const std::wstring& text,
                                     const std::wstring& caption, UINT type) {
    boxes.push_back({owner, text, caption, type});
    return this->answer;
  };
}

MessageBoxCapture::~MessageBoxCapture() { Application->OnMessageBox = saved_; }

std::wstring MenuItemText(HMENU menu, int position) {
  wchar_t text[256] = L"";
  GetMenuStringW(menu, position, text, 256, MF_BYPOSITION);
  return text;
}

void PrintTo(const MenuItemShown& item, std::ostream* os) {
  *os << (item.separator ? std::string("-") : WideToAnsi(item.text))
      << (item.grayed ? " (grayed)" : "");
}

ThreadWindowWatch::ThreadWindowWatch(const wchar_t* window_class) : class_(window_class) {
  current_watch = this;
  timer_ = SetTimer(nullptr, 0, 100, Tick);
}

ThreadWindowWatch::~ThreadWindowWatch() {
  KillTimer(nullptr, timer_);
  current_watch = nullptr;
}

void CALLBACK ThreadWindowWatch::Tick(HWND, UINT, UINT_PTR, DWORD) {
  ThreadWindowWatch* watch = current_watch;
  if (!watch) return;
  ShownOfClass shown{watch->class_};
  EnumThreadWindows(GetCurrentThreadId(), FindShownOfClass, reinterpret_cast<LPARAM>(&shown));
  watch->Look(shown.found);
}

MenuWatch::MenuWatch(std::function<int(const std::vector<MenuItemShown>&)> act)
    : ThreadWindowWatch(L"#32768"), act_(std::move(act)) {}

void MenuWatch::Look(HWND window) {
  if (!window) {
    open_ticks_ = 0;
    handled_ = nullptr;
    return;
  }
  ++open_ticks_;
  if (handled_ == window) {
    if (open_ticks_ >= 200) {
      ADD_FAILURE() << "the menu stayed open after its item was chosen";
      EndMenu();
    }
    return;
  }
  auto menu = reinterpret_cast<HMENU>(SendMessageW(window, MN_GETHMENU, 0, 0));
  std::vector<MenuItemShown> items;
  for (int i = 0; i < GetMenuItemCount(menu); ++i) {
    const UINT state = GetMenuState(menu, i, MF_BYPOSITION);
    // A separator counts as grayed to some systems and not to others: it is neither here.
    const bool separator = (state & MF_SEPARATOR) != 0;
    items.push_back({MenuItemText(menu, i), separator, !separator && (state & MF_GRAYED) != 0});
  }
  handled_ = window;
  open_ticks_ = 0;
  ++seen_;
  const int chosen = act_(items);
  if (chosen < 0 || chosen >= static_cast<int>(items.size())) {
    EndMenu();
    return;
  }
  // Down from no selection reaches the first item; separators are passed over.
  for (int i = 0; i <= chosen; ++i) {
    if (!items[i].separator) PostKey(window, VK_DOWN);
  }
  PostKey(window, VK_RETURN);
}

void PressKeys(std::initializer_list<WORD> keys) {
  std::vector<INPUT> inputs;
  for (WORD key : keys) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = key;
    inputs.push_back(input);
  }
  for (auto it = std::rbegin(keys); it != std::rend(keys); ++it) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = *it;
    input.ki.dwFlags = KEYEVENTF_KEYUP;
    inputs.push_back(input);
  }
  ASSERT_EQ(SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT)),
            inputs.size());
  // The input reaches the queue through the server; the last key up marks it all taken.
  const ULONGLONG until = GetTickCount64() + 5000;
  while (GetTickCount64() < until) {
    Application->ProcessMessages();
    if (!GetQueueStatus(QS_KEY)) break;
    Sleep(10);
  }
  Application->ProcessMessages();
}

std::wstring ClipboardText() {
  std::wstring text;
  if (!OpenClipboard(nullptr)) return text;
  if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
    if (const auto* chars = static_cast<const wchar_t*>(GlobalLock(data))) {
      text = chars;
      GlobalUnlock(data);
    }
  }
  CloseClipboard();
  return text;
}

DialogWatch::DialogWatch(std::function<bool(HWND)> act)
    : ThreadWindowWatch(L"#32770"), act_(std::move(act)) {}

void DialogWatch::Look(HWND dialog) {
  if (!dialog) {
    settle_ = 0;
    return;
  }
  // A few ticks more, so the dialog has filled itself in.
  if (++settle_ < 3) return;
  if (act_(dialog)) {
    settle_ = 0;
    ++seen_;
  } else if (settle_ >= kGiveUpTicks) {
    // The test fails with what was on the screen rather than waiting for its time limit.
    ADD_FAILURE() << "the dialog was never what the test waited for; this thread's windows:";
    EnumThreadWindows(GetCurrentThreadId(), Describe, 0);
    settle_ = 0;
    PressButton(dialog, IDCANCEL);
  }
}

HGLOBAL MakeDrop(const std::vector<std::wstring>& paths) {
  std::wstring list;
  for (const std::wstring& path : paths) list.append(path).push_back(L'\0');
  list.push_back(L'\0');
  const std::size_t bytes = list.size() * sizeof(wchar_t);
  HGLOBAL memory = GlobalAlloc(GHND, sizeof(DROPFILES) + bytes);
  auto* drop = static_cast<DROPFILES*>(GlobalLock(memory));
  drop->pFiles = sizeof(DROPFILES);
  drop->pt = {20, 20};
  drop->fNC = FALSE;
  drop->fWide = TRUE;
  std::memcpy(reinterpret_cast<char*>(drop) + sizeof(DROPFILES), list.data(), bytes);
  GlobalUnlock(memory);
  return memory;
}

namespace {

// Copies a rectangle of a device context and marks its dark pixels. Antialiased text is light
// grey at its edges, so dark means below light grey.
TInk ReadInk(HDC source, int width, int height, int left = 0, int top = 0) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // top row first
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HDC memory = CreateCompatibleDC(source);
  HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(memory, bitmap);
  BitBlt(memory, 0, 0, width, height, source, left, top, SRCCOPY);
  GdiFlush();
  TInk ink(height, std::vector<bool>(width));
  const auto* pixel = static_cast<const BYTE*>(bits);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x, pixel += 4)
      ink[y][x] = pixel[0] + pixel[1] + pixel[2] < 3 * 180;
  }
  SelectObject(memory, old);
  DeleteObject(bitmap);
  DeleteDC(memory);
  return ink;
}

TInk Trim(const TInk& ink) {
  int top = -1, bottom = -1, left = 1 << 30, right = -1;
  for (int y = 0; y < static_cast<int>(ink.size()); ++y) {
    for (int x = 0; x < static_cast<int>(ink[y].size()); ++x) {
      if (!ink[y][x]) continue;
      if (top < 0) top = y;
      bottom = y;
      left = std::min(left, x);
      right = std::max(right, x);
    }
  }
  TInk cut;
  for (int y = top; top >= 0 && y <= bottom; ++y) {
    cut.emplace_back(ink[y].begin() + left, ink[y].begin() + right + 1);
  }
  return cut;
}

}  // namespace

TInk WindowInk(HWND hwnd) {
  RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
  RECT r;
  GetClientRect(hwnd, &r);
  HDC dc = GetDC(hwnd);
  TInk ink = ReadInk(dc, r.right, r.bottom);
  ReleaseDC(hwnd, dc);
  return ink;
}

TInk TextInk(HFONT font, const std::wstring& text, bool glyph_indices) {
  const int size = 200;
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, size, size);
  HGDIOBJ old_bitmap = SelectObject(dc, bitmap);
  HGDIOBJ old_font = SelectObject(dc, font);
  RECT all{0, 0, size, size};
  FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  SetTextColor(dc, RGB(0, 0, 0));
  SetBkMode(dc, TRANSPARENT);
  ExtTextOutW(dc, 10, 10, glyph_indices ? ETO_GLYPH_INDEX : 0, nullptr, text.c_str(),
              static_cast<UINT>(text.size()), nullptr);
  TInk ink = ReadInk(dc, size, size);
  SelectObject(dc, old_font);
  SelectObject(dc, old_bitmap);
  DeleteObject(bitmap);
  DeleteDC(dc);
  ReleaseDC(nullptr, screen);
  return Trim(ink);
}

bool Contains(const TInk& whole, const TInk& part) {
  if (part.empty() || whole.size() < part.size()) return false;
  const std::size_t h = part.size(), w = part[0].size();
  for (std::size_t y = 0; y + h <= whole.size(); ++y) {
    for (std::size_t x = 0; x + w <= whole[y].size(); ++x) {
      bool same = true;
      for (std::size_t i = 0; i < h && same; ++i) {
        for (std::size_t j = 0; j < w && same; ++j) same = whole[y + i][x + j] == part[i][j];
      }
      if (same) return true;
    }
  }
  return false;
}

TInk Trimmed(const TInk& ink) { return Trim(ink); }

TInk InkOf(HDC dc, RECT r) {
  return ReadInk(dc, r.right - r.left, r.bottom - r.top, r.left, r.top);
}

std::string InkText(const TInk& ink) {
  std::string text;
  for (const auto& row : ink) {
    text += '\n';
    for (bool dark : row) text += dark ? '#' : '.';
  }
  return text;
}

std::vector<TInk> Cells(const TInk& ink) {
  const TInk all = Trim(ink);
  std::vector<TInk> cells;
  const int width = all.empty() ? 0 : static_cast<int>(all[0].size());
  auto blank = [&](int x) {
    for (const auto& row : all) {
      if (row[x]) return false;
    }
    return true;
  };
  for (int x = 0; x < width;) {
    if (blank(x)) {
      ++x;
      continue;
    }
    const int start = x;
    while (x < width && !blank(x)) ++x;
    TInk cell;
    for (const auto& row : all) cell.emplace_back(row.begin() + start, row.begin() + x);
    cells.push_back(Trim(cell));
  }
  return cells;
}

bool IsBoxOutline(const TInk& ink) {
  const int h = static_cast<int>(ink.size());
  const int w = h ? static_cast<int>(ink[0].size()) : 0;
  if (h < 4 || w < 3) return false;
  int top = 0, bottom = 0, left = 0, right = 0;
  for (int x = 0; x < w; ++x) top += ink[0][x], bottom += ink[h - 1][x];
  for (int y = 0; y < h; ++y) left += ink[y][0], right += ink[y][w - 1];
  return 5 * top >= 4 * w && 5 * bottom >= 4 * w && 5 * left >= 4 * h && 5 * right >= 4 * h;
}

bool PressButton(HWND dialog, int id) {
  HWND button = GetDlgItem(dialog, id);
  if (button) {
    SendMessageW(button, BM_CLICK, 0, 0);
  } else {
    PostMessageW(dialog, WM_COMMAND, id, 0);
  }
  return true;
}

std::wstring SelectedFolderName(HWND dialog) {
  HWND tree = FindChildOfClass(dialog, WC_TREEVIEWW);
  if (!tree) return {};
  auto item = reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CARET, 0));
  if (!item) return {};
  wchar_t text[MAX_PATH] = L"";
  TVITEMW tv{};
  tv.mask = TVIF_TEXT;
  tv.hItem = item;
  tv.pszText = text;
  tv.cchTextMax = MAX_PATH;
  SendMessageW(tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&tv));
  return text;
}

bool FlipByte(const std::string& path, LONG offset) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  char byte = 0;
  DWORD n = 0;
  SetFilePointer(file, offset, nullptr, FILE_BEGIN);
  bool done = ReadFile(file, &byte, 1, &n, nullptr) && n == 1;
  byte ^= 0x01;
  SetFilePointer(file, offset, nullptr, FILE_BEGIN);
  done = done && WriteFile(file, &byte, 1, &n, nullptr) && n == 1;
  CloseHandle(file);
  return done;
}

}  // namespace scriptfix::ui::testing

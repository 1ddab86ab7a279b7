/*
 * Helpers for Win32 UI tests: they find child windows by text or class, read window text and
 * positions, scale 96-DPI rectangles, build drag-and-drop payloads, press dialog buttons and read
 * a tree view's selected item. BrowseTree creates a scratch directory tree and removes what it
 * made. ErrorCapture swaps Application->ErrorBox for a recorder and restores it on destruction.
 * DialogWatch runs a thread timer that finds a visible standard dialog on the current thread and
 * passes it to a callback once it has been present for three ticks.
 */
#include "ui/ui_test_support.h"

#include <commctrl.h>
#include <shlobj.h>

#include <cstring>

namespace scriptfix::ui::testing {
namespace {

// Set by the newest DialogWatch and cleared by its destructor, so Tick, which gets no object
// pointer, can reach it.
DialogWatch* current_watch = nullptr;

struct Search {
  std::wstring wanted;
  bool by_class;
  HWND found = nullptr;
};

// Returning FALSE stops enumeration at the first match; class matches must also be visible, text
// matches need not be.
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

// "#32770" is the system class of standard dialog boxes.
BOOL CALLBACK FindDialog(HWND hwnd, LPARAM data) {
  wchar_t name[16] = L"";
  GetClassNameW(hwnd, name, 16);
  if (std::wstring(name) == L"#32770" && IsWindowVisible(hwnd)) {
    *reinterpret_cast<HWND*>(data) = hwnd;
    return FALSE;
  }
  return TRUE;
}

}  // namespace

BrowseTree::BrowseTree() {
  static int count = 0;
  // The process id and counter give each tree its own root, e.g. C:\sfui1234_0 then C:\sfui1234_1.
  root_ = "C:\\sfui" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(count++);
  CreateDirectoryA(root_.c_str(), nullptr);
  made_.push_back(root_);
}

BrowseTree::~BrowseTree() {
  // Reverse creation order removes children before parents; directories still holding files stay.
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) RemoveDirectoryA(it->c_str());
}

// Builds each prefix ending at a backslash or the end, so "a\b" creates root\a then root\a\b; only
// directories this call actually created are recorded for removal.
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

RECT RectInParent(HWND hwnd) {
  RECT r;
  GetWindowRect(hwnd, &r);
  // Treats the RECT as two POINTs and maps both corners from screen to parent client coordinates.
  MapWindowPoints(HWND_DESKTOP, GetParent(hwnd), reinterpret_cast<POINT*>(&r), 2);
  return r;
}

// At 144 DPI, left 10 with width 20 becomes left 15, right 45.
RECT Scaled(const TRect96& r) {
  const int dpi = SystemDpi();
  return {MulDiv(r.left, dpi, 96), MulDiv(r.top, dpi, 96), MulDiv(r.left + r.width, dpi, 96),
          MulDiv(r.top + r.height, dpi, 96)};
}

std::wstring WindowText(HWND hwnd) {
  // The extra element holds the terminator; the resize keeps only the characters actually copied.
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

DialogWatch::DialogWatch(std::function<bool(HWND)> act) : act_(std::move(act)) {
  current_watch = this;
  timer_ = SetTimer(nullptr, 0, 100, Tick);
}

DialogWatch::~DialogWatch() {
  KillTimer(nullptr, timer_);
  current_watch = nullptr;
}

void CALLBACK DialogWatch::Tick(HWND, UINT, UINT_PTR, DWORD) {
  DialogWatch* watch = current_watch;
  if (!watch) return;
  HWND dialog = nullptr;
  EnumThreadWindows(GetCurrentThreadId(), FindDialog, reinterpret_cast<LPARAM>(&dialog));
  if (!dialog) {
    watch->settle_ = 0;
    return;
  }
  // A few ticks more, so the dialog has filled itself in.
  if (++watch->settle_ < 3) return;
  // A true result counts the dialog and restarts settling; false retries on every later tick.
  if (watch->act_(dialog)) {
    watch->settle_ = 0;
    ++watch->seen_;
  }
}

HGLOBAL MakeDrop(const std::vector<std::wstring>& paths) {
  std::wstring list;
  for (const std::wstring& path : paths) list.append(path).push_back(L'\0');
  list.push_back(L'\0');
  const std::size_t bytes = list.size() * sizeof(wchar_t);
  // GHND zero-fills the block; the paths follow the header as a double-null-terminated list, which
  // pFiles points to.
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

bool PressButton(HWND dialog, int id) {
  HWND button = GetDlgItem(dialog, id);
  if (button) {
    // BM_CLICK is handled before SendMessageW returns; without the control, WM_COMMAND is posted
    // and handled later.
    SendMessageW(button, BM_CLICK, 0, 0);
  } else {
    PostMessageW(dialog, WM_COMMAND, id, 0);
  }
  return true;
}

std::wstring SelectedFolderName(HWND dialog) {
  HWND tree = FindChildOfClass(dialog, WC_TREEVIEWW);
  if (!tree) return {};
  // TVGN_CARET gives the selected item; its text is cut to MAX_PATH characters.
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

}  // namespace scriptfix::ui::testing

#include "ui/folder_complete.h"

#include <commctrl.h>

#include <algorithm>
#include <optional>

#include "ui/application.h"

namespace scriptfix::ui {
namespace {

constexpr int kMaxRows = 8;

bool SameIgnoringCase(const wchar_t* a, const wchar_t* b, std::size_t n) {
  const int len = static_cast<int>(n);
  return CompareStringOrdinal(a, len, b, len, TRUE) == CSTR_EQUAL;
}

// The list shown now, for the mouse hook; one at a time, as only the focused edit shows one.
TFolderComplete* hooked = nullptr;

bool IsButtonDown(WPARAM msg) {
  switch (msg) {
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
    case WM_MBUTTONDOWN:
    case WM_XBUTTONDOWN:
    case WM_NCLBUTTONDOWN:
    case WM_NCRBUTTONDOWN:
    case WM_NCMBUTTONDOWN:
    case WM_NCXBUTTONDOWN:
      return true;
  }
  return false;
}

}  // namespace

std::vector<std::wstring> Subfolders(const std::wstring& folder) {
  std::vector<std::wstring> found;
  if (folder.empty() || (folder.back() != L'\\' && folder.back() != L'/')) return found;
  WIN32_FIND_DATAW data;
  HANDLE search = FindFirstFileExW((folder + L"*").c_str(), FindExInfoBasic, &data,
                                   FindExSearchLimitToDirectories, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return found;
  do {
    const std::wstring name = data.cFileName;
    // The search limit is only a hint to the file system; files still come.
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || name == L"." || name == L"..") {
      continue;
    }
    found.push_back(folder + name);
  } while (FindNextFileW(search, &data));
  FindClose(search);
  return found;
}

std::vector<std::wstring> Completions(const std::wstring& text, std::vector<std::wstring> folders) {
  std::erase_if(folders, [&](const std::wstring& f) {
    return text.empty() || f.size() <= text.size() ||
           !SameIgnoringCase(f.c_str(), text.c_str(), text.size());
  });
  std::sort(folders.begin(), folders.end(), [](const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_LESS_THAN;
  });
  return folders;
}

std::vector<std::wstring> FolderCompletions(const std::wstring& text) {
  const std::size_t delimiter = text.find_last_of(L"\\/");
  if (delimiter == std::wstring::npos) return {};
  return Completions(text, Subfolders(text.substr(0, delimiter + 1)));
}

// TFolderComplete

TFolderComplete::TFolderComplete(HWND edit, std::vector<HWND> keep_clear)
    : edit_(edit), form_(GetParent(edit)), keep_clear_(std::move(keep_clear)) {
  // Not the shell's IAutoComplete: Wine's offers the text itself, over the buttons, deaf to clicks.
  CreateHandle(L"TFolderComplete", L"", WS_POPUP | WS_BORDER, WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE,
               0, 0, 0, 0, form_);
  list_ =
      CreateWindowExW(0, L"LISTBOX", L"", WS_CHILD | WS_VISIBLE | WS_VSCROLL | LBS_NOINTEGRALHEIGHT,
                      0, 0, 0, 0, Handle(), nullptr, GetModuleHandleW(nullptr), nullptr);
  SendMessageW(list_, WM_SETFONT, SendMessageW(edit_, WM_GETFONT, 0, 0), FALSE);
  SetWindowSubclass(list_, kListProc, 0, reinterpret_cast<DWORD_PTR>(this));
  SetWindowSubclass(edit_, kEditProc, 0, reinterpret_cast<DWORD_PTR>(this));
  SetWindowSubclass(form_, kFormProc, 0, reinterpret_cast<DWORD_PTR>(this));
}

TFolderComplete::~TFolderComplete() {
  Close();
  if (edit_) RemoveWindowSubclass(edit_, kEditProc, 0);
  if (form_) RemoveWindowSubclass(form_, kFormProc, 0);
  if (list_) RemoveWindowSubclass(list_, kListProc, 0);
}

void TFolderComplete::Update() {
  std::wstring text(GetWindowTextLengthW(edit_) + 1, L'\0');
  text.resize(GetWindowTextW(edit_, text.data(), static_cast<int>(text.size())));
  const std::vector<std::wstring> items = FolderCompletions(text);
  if (items.empty()) {
    Close();
    return;
  }
  SendMessageW(list_, WM_SETREDRAW, FALSE, 0);
  SendMessageW(list_, LB_RESETCONTENT, 0, 0);
  for (const std::wstring& item : items) {
    SendMessageW(list_, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item.c_str()));
  }
  SendMessageW(list_, WM_SETREDRAW, TRUE, 0);
  Place(std::min<int>(static_cast<int>(items.size()), kMaxRows));
  InvalidateRect(list_, nullptr, TRUE);
  if (!hook_) {
    hook_ = SetWindowsHookExW(WH_MOUSE, MouseHook, nullptr, GetCurrentThreadId());
    hooked = this;
  }
}

void TFolderComplete::Close() {
  if (hook_) {
    UnhookWindowsHookEx(hook_);
    hook_ = nullptr;
    hooked = nullptr;
  }
  if (Handle() && Shown()) ShowWindow(Handle(), SW_HIDE);
  if (list_) SendMessageW(list_, LB_RESETCONTENT, 0, 0);
}

void TFolderComplete::Take(int index) {
  std::wstring text(SendMessageW(list_, LB_GETTEXTLEN, index, 0) + 1, L'\0');
  text.resize(SendMessageW(list_, LB_GETTEXT, index, reinterpret_cast<LPARAM>(text.data())));
  Close();
  SetWindowTextW(edit_, text.c_str());
  SendMessageW(edit_, EM_SETSEL, text.size(), text.size());
}

void TFolderComplete::Select(int index) {
  const int count = static_cast<int>(SendMessageW(list_, LB_GETCOUNT, 0, 0));
  SendMessageW(list_, LB_SETCURSEL, std::clamp(index, 0, count - 1), 0);
}

void TFolderComplete::Place(int rows) {
  RECT field;
  GetWindowRect(edit_, &field);
  const int item = static_cast<int>(SendMessageW(list_, LB_GETITEMHEIGHT, 0, 0));
  const DWORD style = static_cast<DWORD>(GetWindowLongPtrW(Handle(), GWL_STYLE));
  const DWORD ex_style = static_cast<DWORD>(GetWindowLongPtrW(Handle(), GWL_EXSTYLE));
  RECT frame{0, 0, 0, 0};
  AdjustWindowRectEx(&frame, style, FALSE, ex_style);
  const int chrome = frame.bottom - frame.top;

  // Below the field, and further down past each window to keep clear that it would cover; or,
  // as a combo box's list does, above the field when the screen has no room below for all of
  // it and more above. Where neither side holds it all, fewer rows, scrolled.
  RECT below{field.left, field.bottom, field.right, field.bottom + rows * item + chrome};
  RECT above{field.left, field.top - rows * item - chrome, field.right, field.top};
  MovePastKeepClear(below, +1);
  MovePastKeepClear(above, -1);
  RECT at = below;
  MONITORINFO monitor{};
  monitor.cbSize = sizeof(monitor);
  const RECT& screen = monitor.rcWork;
  if (GetMonitorInfoW(MonitorFromWindow(edit_, MONITOR_DEFAULTTONEAREST), &monitor) &&
      below.bottom > screen.bottom) {
    const int room_below = screen.bottom - below.top - chrome;
    const int room_above = above.bottom - screen.top - chrome;
    if (room_above > room_below) {
      at = above;
      if (at.top < screen.top) {
        rows = std::max(1, room_above / item);
        at.top = at.bottom - rows * item - chrome;
      }
    } else {
      rows = std::max(1, room_below / item);
      at.bottom = at.top + rows * item + chrome;
    }
  }
  SetWindowPos(Handle(), HWND_TOP, at.left, at.top, at.right - at.left, at.bottom - at.top,
               SWP_NOACTIVATE | SWP_SHOWWINDOW);
  RECT client;
  GetClientRect(Handle(), &client);
  SetWindowPos(list_, nullptr, 0, 0, client.right, client.bottom, SWP_NOZORDER | SWP_NOACTIVATE);
}

void TFolderComplete::MovePastKeepClear(RECT& at, int direction) const {
  for (bool moved = true; moved;) {
    moved = false;
    for (HWND other : keep_clear_) {
      RECT r, overlap;
      if (!IsWindowVisible(other) || !GetWindowRect(other, &r)) continue;
      if (IntersectRect(&overlap, &at, &r)) {
        OffsetRect(&at, 0, direction > 0 ? r.bottom - at.top : r.top - at.bottom);
        moved = true;
      }
    }
  }
}

LRESULT TFolderComplete::WndProc(UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == WM_MOUSEACTIVATE) return MA_NOACTIVATE;
  return TWindow::WndProc(msg, wparam, lparam);
}

template <std::optional<LRESULT> (TFolderComplete::*Handler)(HWND, UINT, WPARAM, LPARAM),
          HWND TFolderComplete::*Window>
LRESULT CALLBACK TFolderComplete::Subclassed(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam,
                                             UINT_PTR /*id*/, DWORD_PTR data) {
  auto* self = reinterpret_cast<TFolderComplete*>(data);
  return Guarded(
      [&]() -> LRESULT {
        if (const std::optional<LRESULT> handled = (self->*Handler)(hwnd, msg, wparam, lparam)) {
          return *handled;
        }
        if (msg == WM_NCDESTROY) {
          RemoveWindowSubclass(hwnd, Subclassed<Handler, Window>, 0);
          self->*Window = nullptr;
        }
        return DefSubclassProc(hwnd, msg, wparam, lparam);
      },
      LRESULT{0});
}

const TFolderComplete::SubclassProcedure TFolderComplete::kEditProc =
    Subclassed<&TFolderComplete::EditMessage, &TFolderComplete::edit_>;
const TFolderComplete::SubclassProcedure TFolderComplete::kFormProc =
    Subclassed<&TFolderComplete::FormMessage, &TFolderComplete::form_>;
const TFolderComplete::SubclassProcedure TFolderComplete::kListProc =
    Subclassed<&TFolderComplete::ListMessage, &TFolderComplete::list_>;

std::optional<LRESULT> TFolderComplete::EditMessage(HWND hwnd, UINT msg, WPARAM wparam,
                                                    LPARAM lparam) {
  switch (msg) {
    case WM_GETDLGCODE: {
      // Escape and Enter would otherwise go to the form as a dialog's Cancel and OK.
      LRESULT code = DefSubclassProc(hwnd, msg, wparam, lparam);
      const auto* key = reinterpret_cast<const MSG*>(lparam);
      if (Shown() && key && key->message == WM_KEYDOWN &&
          (key->wParam == VK_ESCAPE || key->wParam == VK_RETURN)) {
        code |= DLGC_WANTMESSAGE;
      }
      return code;
    }
    case WM_KEYDOWN:
      if (!Shown()) break;
      switch (wparam) {
        case VK_ESCAPE:
          Close();
          return 0;
        case VK_RETURN: {
          const int chosen = static_cast<int>(SendMessageW(list_, LB_GETCURSEL, 0, 0));
          if (chosen >= 0) {
            Take(chosen);
          } else {
            Close();
          }
          return 0;
        }
        case VK_DOWN:
        case VK_UP: {
          const int chosen = static_cast<int>(SendMessageW(list_, LB_GETCURSEL, 0, 0));
          Select(wparam == VK_DOWN ? chosen + 1 : chosen - 1);
          return 0;
        }
      }
      break;
    case WM_CHAR:
      // What the Escape and Enter handled above would type.
      if (wparam == VK_ESCAPE || wparam == VK_RETURN) return 0;
      break;
    case WM_KILLFOCUS:
      Close();
      break;
    case WM_SETTEXT: {
      setting_text_ = true;
      const LRESULT result = DefSubclassProc(hwnd, msg, wparam, lparam);
      setting_text_ = false;
      Close();
      return result;
    }
    case WM_NCDESTROY:
      Close();
      break;
  }
  return std::nullopt;
}

std::optional<LRESULT> TFolderComplete::FormMessage(HWND hwnd, UINT msg, WPARAM wparam,
                                                    LPARAM lparam) {
  switch (msg) {
    case WM_COMMAND:
      if (reinterpret_cast<HWND>(lparam) == edit_ && HIWORD(wparam) == EN_CHANGE) {
        const LRESULT result = DefSubclassProc(hwnd, msg, wparam, lparam);
        // What the user typed, pasted or cut; text the program sets closes the list.
        if (!setting_text_ && GetFocus() == edit_) Update();
        return result;
      }
      break;
    case WM_MOVE:
    case WM_SIZE:
      Close();
      break;
  }
  return std::nullopt;
}

std::optional<LRESULT> TFolderComplete::ListMessage(HWND hwnd, UINT msg, WPARAM /*wparam*/,
                                                    LPARAM lparam) {
  // The entry under a point of the list's client area, or -1.
  const auto item_at = [&](LPARAM point) {
    const LRESULT hit = SendMessageW(hwnd, LB_ITEMFROMPOINT, 0, point);
    const int count = static_cast<int>(SendMessageW(hwnd, LB_GETCOUNT, 0, 0));
    return HIWORD(hit) == 0 && LOWORD(hit) < count ? static_cast<int>(LOWORD(hit)) : -1;
  };
  // The list box's own mouse handling would take the focus from the edit, which closes
  // the list; so the mouse is handled here, the focus staying where it is.
  switch (msg) {
    case WM_MOUSEACTIVATE:
      return MA_NOACTIVATE;
    case WM_MOUSEMOVE:
      if (const int item = item_at(lparam); item >= 0) Select(item);
      return 0;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
      if (const int item = item_at(lparam); item >= 0) Select(item);
      SetCapture(hwnd);
      return 0;
    case WM_LBUTTONUP:
      if (GetCapture() == hwnd) {
        ReleaseCapture();
        if (const int item = item_at(lparam); item >= 0) Take(item);
      }
      return 0;
  }
  return std::nullopt;
}

LRESULT CALLBACK TFolderComplete::MouseHook(int code, WPARAM wparam, LPARAM lparam) {
  TFolderComplete* self = hooked;
  const LRESULT result = CallNextHookEx(nullptr, code, wparam, lparam);
  // A press anywhere but on the list closes it; the press itself goes on to where it was made.
  if (code == HC_ACTION && self && IsButtonDown(wparam)) {
    HWND target = reinterpret_cast<const MOUSEHOOKSTRUCT*>(lparam)->hwnd;
    if (target != self->Handle() && target != self->list_) self->Close();
  }
  return result;
}

}  // namespace scriptfix::ui

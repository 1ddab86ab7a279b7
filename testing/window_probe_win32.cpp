// Test support for the window suites (tools/desktop.sh), run under Wine in the prefix of the
// scriptfix.exe it looks at: tells a suite the state of the real window, read from the window
// itself, so that the suite waits for that state rather than for a time or a still picture.
//   window_probe state          "idle N", "busy N" (a run or an undo in progress), "modal N" (a
//                               box or the folder browser over the form), "hung" (no answer)
//                               or "none" (no form); N counts the runs and undos ended so far
//   window_probe wait WHAT [S]  waits up to S seconds (default 60) until WHAT holds; on time
//                               out prints what it saw last to standard error and fails. WHAT:
//     idle                      the form answers, is not busy and no box is over it
//     ended N                   idle, and more than N runs and undos have ended
//     focus ROLE                idle or a box answering, and the focus is on ROLE (below);
//                               prints the X window of the top-level window holding it
//     box                       a message box of the program shows and answers
//     nobox                     no message box of the program shows
//     browser                   the folder browser shows, answers, and its tree holds items
//     nobrowser                 the folder browser does not show
//     list                      idle, with the path field's suggestions showing
//     nolist                    idle, with no suggestions showing
//     field TEXT                idle, and the path field holds TEXT
//     gone                      the form is gone
//     done N                    no run or undo in progress (a window may be over the form),
//                               and more than N runs and undos have ended
//     window NAME               the window NAME (preview: the preview; history: 运行记录)
//                               shows and answers
//     nowindow NAME             the window NAME does not show
//     shows NAME REGEX          the window NAME answers, and a line of what "window_probe
//                               window NAME" prints matches the regular expression REGEX
//   window_probe focus          the control with the focus: field, quest, harddisk, log (the
//                               form's), tree (the browser's), button:TEXT (a button of a box
//                               or a window over the form), without its access key, runs and
//                               files (the lists of the preview and the history), or its class
//                               name
//   window_probe log            the log's text, one line a line
//   window_probe field          the path field's text
//   window_probe box            the message box's caption, its text, then "button:TEXT" for
//                               each of its buttons; fails with no box
//   window_probe browser        the browser tree's item count, then the selected item's text
//   window_probe list           the suggestions shown, one a line; fails with none shown
//   window_probe where ROLE [ROW]  "X Y", the centre on the screen of the control ROLE (as for
//                               focus, and list), or of row ROW (from 0) of the list ROLE, for
//                               a click
//   window_probe client         "X Y", the form's client area's top left on the screen
//   window_probe xid WHAT       the X window of the form, the box, the browser, the list, the
//                               preview or the history
//   window_probe window NAME    the window NAME's caption, then for each control shown, in
//                               order: a label's text, "button:TEXT" (with " (disabled)"), or a
//                               list's rows "ROLE:[x] TEXT" (ticked; [ ] not, [-] no box), its
//                               columns joined by " | ", a selected row marked "*" after ROLE;
//                               fails when it does not show
// Text comes out as UTF-8 with LF breaks.
#include <windows.h>
// (after windows.h, which it needs)
#include <commctrl.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

namespace {

// A window that takes longer than this to answer is counted as not answering.
constexpr UINT kAnswerMs = 1000;
constexpr DWORD kPollMs = 20;

HWND Form() { return FindWindowW(L"TForm1", nullptr); }

std::wstring ClassOf(HWND hwnd) {
  wchar_t name[64] = L"";
  GetClassNameW(hwnd, name, 64);
  return name;
}

bool Answer(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, DWORD_PTR* result) {
  return SendMessageTimeoutW(hwnd, msg, wparam, lparam, SMTO_ABORTIFHUNG | SMTO_BLOCK, kAnswerMs,
                             result) != 0;
}

bool Answers(HWND hwnd) {
  DWORD_PTR ignored = 0;
  return Answer(hwnd, WM_NULL, 0, 0, &ignored);
}

// The window's text by WM_GETTEXT, which Windows carries across processes (GetWindowText would
// give another process's edit control its caption, not what it holds).
std::wstring TextOf(HWND hwnd) {
  DWORD_PTR length = 0;
  if (!Answer(hwnd, WM_GETTEXTLENGTH, 0, 0, &length)) return {};
  std::wstring text(length + 1, L'\0');
  DWORD_PTR got = 0;
  if (!Answer(hwnd, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()), &got)) {
    return {};
  }
  text.resize(got);
  return text;
}

std::string Utf8(const std::wstring& text) {
  std::wstring lf;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n') continue;
    lf += text[i];
  }
  if (lf.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, lf.data(), static_cast<int>(lf.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, lf.data(), static_cast<int>(lf.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

void Print(const std::wstring& text) {
  const std::string out = Utf8(text) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
}

DWORD ProcessOf(HWND hwnd) {
  DWORD process = 0;
  GetWindowThreadProcessId(hwnd, &process);
  return process;
}

std::vector<HWND> Children(HWND parent) {
  std::vector<HWND> children;
  EnumChildWindows(
      parent,
      [](HWND child, LPARAM to) {
        reinterpret_cast<std::vector<HWND>*>(to)->push_back(child);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&children));
  return children;
}

HWND ChildOfClass(HWND parent, const wchar_t* name) {
  for (HWND child : Children(parent)) {
    if (ClassOf(child) == name) return child;
  }
  return nullptr;
}

// A visible dialog of the form's process: a message box (its text in the static 0xFFFF) or,
// with a tree view, the folder browser.
HWND Dialog(HWND form, bool browser) {
  struct Search {
    DWORD process;
    bool browser;
    HWND found;
  } search{ProcessOf(form), browser, nullptr};
  EnumWindows(
      [](HWND hwnd, LPARAM data) {
        auto& s = *reinterpret_cast<Search*>(data);
        if (!IsWindowVisible(hwnd) || ProcessOf(hwnd) != s.process || ClassOf(hwnd) != L"#32770") {
          return TRUE;
        }
        const bool is_browser = ChildOfClass(hwnd, WC_TREEVIEWW) != nullptr;
        if (is_browser == s.browser) {
          s.found = hwnd;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The path field's suggestions, when they show.
HWND List(HWND form) {
  struct Search {
    DWORD process;
    HWND found;
  } search{ProcessOf(form), nullptr};
  EnumWindows(
      [](HWND hwnd, LPARAM data) {
        auto& s = *reinterpret_cast<Search*>(data);
        if (IsWindowVisible(hwnd) && ProcessOf(hwnd) == s.process &&
            ClassOf(hwnd) == L"TFolderComplete") {
          s.found = hwnd;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The window class of a window over the form the probe knows by NAME, or "" for none.
std::wstring ClassNamed(const std::string& name) {
  if (name == "preview") return L"TPreview";
  if (name == "history") return L"THistoryDialog";
  return {};
}

// A visible top-level window of the form's process of the class: the preview or the history.
HWND Over(HWND form, const std::wstring& window_class) {
  struct Search {
    DWORD process;
    const std::wstring& window_class;
    HWND found;
  } search{ProcessOf(form), window_class, nullptr};
  if (!form || window_class.empty()) return nullptr;
  EnumWindows(
      [](HWND hwnd, LPARAM data) {
        auto& s = *reinterpret_cast<Search*>(data);
        if (IsWindowVisible(hwnd) && ProcessOf(hwnd) == s.process &&
            ClassOf(hwnd) == s.window_class) {
          s.found = hwnd;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}
HWND Preview(HWND form) { return Over(form, L"TPreview"); }
HWND History(HWND form) { return Over(form, L"THistoryDialog"); }

// A button's text without its access key: "是(&Y)" is 是, "&Yes" Yes.
std::wstring Caption(std::wstring text) {
  if (text.size() >= 4 && text[text.size() - 4] == L'(' && text[text.size() - 3] == L'&' &&
      text.back() == L')') {
    text.resize(text.size() - 4);
  }
  std::wstring caption;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == L'&' && i + 1 < text.size()) ++i;
    caption += text[i];
  }
  return caption;
}

std::wstring Role(HWND hwnd, HWND form) {
  if (!hwnd) return L"none";
  const std::wstring name = ClassOf(hwnd);
  const bool on_form = GetAncestor(hwnd, GA_ROOT) == form;
  if (name == L"Edit" && on_form) {
    return (GetWindowLongW(hwnd, GWL_STYLE) & ES_MULTILINE) ? L"log" : L"field";
  }
  if (name == L"Button" && on_form) return TextOf(hwnd) == L"HardDisk" ? L"harddisk" : L"quest";
  if (name == L"Button") return L"button:" + Caption(TextOf(hwnd));
  if (name == WC_TREEVIEWW) return L"tree";
  if (name == L"ListBox" && GetAncestor(hwnd, GA_ROOT) == List(form)) return L"list";
  if (name == WC_LISTVIEWW) {
    // The history's list of runs takes one row at a time; its files and the preview's do not.
    const bool history = ClassOf(GetAncestor(hwnd, GA_ROOT)) == L"THistoryDialog";
    return history && (GetWindowLongW(hwnd, GWL_STYLE) & LVS_SINGLESEL) ? L"runs" : L"files";
  }
  return name;
}

HWND Focus(HWND form) {
  GUITHREADINFO info{};
  info.cbSize = sizeof(info);
  if (!GetGUIThreadInfo(GetWindowThreadProcessId(form, nullptr), &info)) return nullptr;
  return info.hwndFocus;
}

struct State {
  enum Kind { kNone, kHung, kBusy, kModal, kIdle } kind = kNone;
  unsigned ended = 0;
};

State StateOf(HWND form) {
  State state;
  if (!form) return state;
  static const UINT message = RegisterWindowMessageW(L"scriptfix.state");
  DWORD_PTR reply = 0;
  if (!Answer(form, message, 0, 0, &reply) || !(reply & 1)) {
    state.kind = State::kHung;
    return state;
  }
  state.ended = static_cast<unsigned>(reply >> 2);
  if (reply & 2) {
    state.kind = State::kBusy;
  } else if (!IsWindowEnabled(form) || Dialog(form, false) || Dialog(form, true)) {
    state.kind = State::kModal;
  } else {
    state.kind = State::kIdle;
  }
  return state;
}

std::wstring Describe(const State& state) {
  static const wchar_t* const kNames[] = {L"none", L"hung", L"busy", L"modal", L"idle"};
  std::wstring text = kNames[state.kind];
  if (state.kind >= State::kBusy) text += L" " + std::to_wstring(state.ended);
  return text;
}

std::wstring BoxText(HWND box) {
  std::wstring text = TextOf(box) + L"\n" + TextOf(GetDlgItem(box, 0xFFFF));
  for (HWND child : Children(box)) {
    if (ClassOf(child) == L"Button" && IsWindowVisible(child)) {
      text += L"\nbutton:" + Caption(TextOf(child));
    }
  }
  return text;
}

// The text of the tree's selected item, read through memory in the browser's process, as a
// tree view's items cannot be asked for across processes otherwise.
std::wstring SelectedItem(HWND tree) {
  DWORD_PTR item = 0;
  if (!Answer(tree, TVM_GETNEXTITEM, TVGN_CARET, 0, &item) || !item) return {};
  HANDLE process = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE,
                               ProcessOf(tree));
  if (!process) return {};
  constexpr int kChars = 512;
  std::wstring text;
  auto* remote = static_cast<char*>(
      VirtualAllocEx(process, nullptr, sizeof(TVITEMW) + kChars * 2, MEM_COMMIT, PAGE_READWRITE));
  if (remote) {
    TVITEMW request{};
    request.mask = TVIF_TEXT;
    request.hItem = reinterpret_cast<HTREEITEM>(item);
    request.pszText = reinterpret_cast<wchar_t*>(remote + sizeof(TVITEMW));
    request.cchTextMax = kChars;
    DWORD_PTR ok = 0;
    wchar_t buffer[kChars] = L"";
    if (WriteProcessMemory(process, remote, &request, sizeof(request), nullptr) &&
        Answer(tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(remote), &ok) && ok &&
        ReadProcessMemory(process, remote + sizeof(TVITEMW), buffer, sizeof(buffer), nullptr)) {
      buffer[kChars - 1] = L'\0';
      text = buffer;
    }
    VirtualFreeEx(process, remote, 0, MEM_RELEASE);
  }
  CloseHandle(process);
  return text;
}

// The text of a list view's item and column, through memory in its process as for the tree.
std::wstring ListText(HWND list, int item, int column) {
  HANDLE process = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE,
                               ProcessOf(list));
  if (!process) return {};
  constexpr int kChars = 1024;
  std::wstring text;
  auto* remote = static_cast<char*>(
      VirtualAllocEx(process, nullptr, sizeof(LVITEMW) + kChars * 2, MEM_COMMIT, PAGE_READWRITE));
  if (remote) {
    LVITEMW request{};
    request.iSubItem = column;
    request.pszText = reinterpret_cast<wchar_t*>(remote + sizeof(LVITEMW));
    request.cchTextMax = kChars;
    DWORD_PTR got = 0;
    wchar_t buffer[kChars] = L"";
    if (WriteProcessMemory(process, remote, &request, sizeof(request), nullptr) &&
        Answer(list, LVM_GETITEMTEXTW, item, reinterpret_cast<LPARAM>(remote), &got) &&
        ReadProcessMemory(process, remote + sizeof(LVITEMW), buffer, sizeof(buffer), nullptr)) {
      buffer[kChars - 1] = L'\0';
      text = buffer;
    }
    VirtualFreeEx(process, remote, 0, MEM_RELEASE);
  }
  CloseHandle(process);
  return text;
}

// The rectangle of a list view's row on the screen, through memory in its process; empty when
// there is no such row.
RECT RowRect(HWND list, int row) {
  RECT r{};
  HANDLE process = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE,
                               ProcessOf(list));
  if (!process) return r;
  auto* remote = static_cast<RECT*>(
      VirtualAllocEx(process, nullptr, sizeof(RECT), MEM_COMMIT, PAGE_READWRITE));
  if (remote) {
    RECT request{LVIR_BOUNDS, 0, 0, 0};
    DWORD_PTR ok = 0;
    RECT got{};
    if (WriteProcessMemory(process, remote, &request, sizeof(request), nullptr) &&
        Answer(list, LVM_GETITEMRECT, row, reinterpret_cast<LPARAM>(remote), &ok) && ok &&
        ReadProcessMemory(process, remote, &got, sizeof(got), nullptr)) {
      MapWindowPoints(list, nullptr, reinterpret_cast<POINT*>(&got), 2);
      r = got;
    }
    VirtualFreeEx(process, remote, 0, MEM_RELEASE);
  }
  CloseHandle(process);
  return r;
}

// A list view's rows as "window_probe window" prints them.
std::wstring ListRows(HWND list, const std::wstring& role) {
  DWORD_PTR count = 0, header = 0, columns = 0;
  if (!Answer(list, LVM_GETITEMCOUNT, 0, 0, &count)) return {};
  if (Answer(list, LVM_GETHEADER, 0, 0, &header) && header) {
    Answer(reinterpret_cast<HWND>(header), HDM_GETITEMCOUNT, 0, 0, &columns);
  }
  DWORD_PTR extended = 0;
  Answer(list, LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0, &extended);
  std::wstring rows;
  for (DWORD_PTR i = 0; i < count; ++i) {
    DWORD_PTR state = 0;
    Answer(list, LVM_GETITEMSTATE, i, LVIS_STATEIMAGEMASK | LVIS_SELECTED, &state);
    std::wstring row = L"\n" + role + ((state & LVIS_SELECTED) ? L"*:" : L":");
    if (extended & LVS_EX_CHECKBOXES) {
      row += ((state & LVIS_STATEIMAGEMASK) >> 12) == 2 ? L"[x] " : L"[ ] ";
    } else {
      row += L"[-] ";
    }
    for (DWORD_PTR c = 0; c < std::max<DWORD_PTR>(columns, 1); ++c) {
      row += (c ? L" | " : L"") + ListText(list, static_cast<int>(i), static_cast<int>(c));
    }
    rows += row;
  }
  return rows;
}

// The window over the form as "window_probe window" prints it.
std::wstring WindowContents(HWND top, HWND form) {
  std::wstring text = TextOf(top);
  for (HWND child : Children(top)) {
    if (!IsWindowVisible(child) || GetParent(child) != top) continue;
    const std::wstring name = ClassOf(child), role = Role(child, form);
    if (_wcsicmp(name.c_str(), L"Static") == 0) {
      text += L"\n" + TextOf(child);
    } else if (name == L"Button") {
      text += L"\n" + role + (IsWindowEnabled(child) ? L"" : L" (disabled)");
    } else if (name == WC_LISTVIEWW) {
      text += ListRows(child, role);
    }
  }
  return text;
}

std::size_t TreeCount(HWND browser) {
  HWND tree = browser ? ChildOfClass(browser, WC_TREEVIEWW) : nullptr;
  DWORD_PTR count = 0;
  if (!tree || !Answer(tree, TVM_GETCOUNT, 0, 0, &count)) return 0;
  return count;
}

// Whether what a wait asks for holds now; seen tells what was found.
bool Holds(const std::string& what, const std::string& arg, std::wstring& seen) {
  HWND form = Form();
  const State state = StateOf(form);
  seen = Describe(state);
  if (what == "gone") return !form;
  if (what == "idle") return state.kind == State::kIdle;
  if (what == "ended") {
    return state.kind == State::kIdle && state.ended > std::strtoul(arg.c_str(), nullptr, 10);
  }
  if (what == "box" || what == "nobox") {
    HWND box = form ? Dialog(form, false) : nullptr;
    seen += box ? L", a box" : L", no box";
    return what == "box" ? box && Answers(box) : !box;
  }
  if (what == "browser" || what == "nobrowser") {
    HWND browser = form ? Dialog(form, true) : nullptr;
    if (what == "nobrowser") return !browser;
    const std::size_t count = TreeCount(browser);
    seen += browser ? L", the browser with " + std::to_wstring(count) + L" items" : L", no browser";
    return count > 0 && Answers(browser);
  }
  if (what == "list" || what == "nolist") {
    HWND list = form ? List(form) : nullptr;
    seen += list ? L", suggestions shown" : L", no suggestions";
    return state.kind == State::kIdle && (what == "list") == (list != nullptr);
  }
  if (what == "field") {
    std::wstring text;
    for (HWND child : form ? Children(form) : std::vector<HWND>{}) {
      if (ClassOf(child) == L"Edit" && Role(child, form) == L"field") text = TextOf(child);
    }
    seen += L", the field holds [" + text + L"]";
    return state.kind == State::kIdle && Utf8(text) == arg;
  }
  if (what == "done") {
    return (state.kind == State::kIdle || state.kind == State::kModal) &&
           state.ended > std::strtoul(arg.c_str(), nullptr, 10);
  }
  if (what == "window" || what == "nowindow") {
    HWND top = Over(form, ClassNamed(arg));
    seen += top ? L", the " + std::wstring(arg.begin(), arg.end()) + L" shows" : L", none shows";
    return what == "window" ? top && Answers(top) : !top;
  }
  if (what == "shows") {
    // arg: the window's name, a tab, the regular expression one line of what it shows matches.
    const std::string name = arg.substr(0, arg.find('\t'));
    const std::regex line(arg.substr(arg.find('\t') + 1));
    HWND top = Over(form, ClassNamed(name));
    if (!top || !Answers(top)) {
      seen += L", no " + std::wstring(name.begin(), name.end()) + L" answering";
      return false;
    }
    const std::wstring contents = WindowContents(top, form);
    seen += L", the " + std::wstring(name.begin(), name.end()) + L" showing:\n" + contents;
    std::string text = Utf8(contents);
    for (std::size_t at = 0; at <= text.size();) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      if (std::regex_search(text.substr(at, end - at), line)) return true;
      at = end + 1;
    }
    return false;
  }
  if (what == "focus") {
    HWND box = form ? Dialog(form, false) : nullptr;
    HWND browser = form ? Dialog(form, true) : nullptr;
    HWND over = form ? Preview(form) : nullptr;
    if (!over && form) over = History(form);
    const std::wstring role = Role(form ? Focus(form) : nullptr, form);
    seen += L", the focus on " + role;
    // A window over the form takes keys while no box is over it.
    const bool taking = state.kind == State::kIdle || (box && Answers(box)) ||
                        (browser && Answers(browser)) ||
                        (!box && over && state.kind != State::kBusy && Answers(over));
    return taking && Utf8(role) == arg;
  }
  std::fprintf(stderr, "window_probe: no such wait: %s\n", what.c_str());
  std::exit(2);
}

// Wine keeps the X window of each top-level window in this property.
unsigned long long XWindow(HWND hwnd) {
  return reinterpret_cast<UINT_PTR>(hwnd ? GetPropW(hwnd, L"__wine_x11_whole_window") : nullptr);
}

int Wait(const std::string& what, const std::string& arg, double seconds) {
  const ULONGLONG until = GetTickCount64() + static_cast<ULONGLONG>(seconds * 1000);
  std::wstring seen;
  while (!Holds(what, arg, seen)) {
    if (GetTickCount64() >= until) {
      const std::string text = "window_probe: waited " + std::to_string(seconds) + " s for " +
                               what + (arg.empty() ? "" : " " + arg) + ", saw " + Utf8(seen) + "\n";
      std::fwrite(text.data(), 1, text.size(), stderr);
      return 1;
    }
    Sleep(kPollMs);
  }
  if (what == "focus") {
    HWND form = Form();
    std::printf("%llu\n", XWindow(GetAncestor(Focus(form), GA_ROOT)));
  }
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: window_probe state | wait WHAT [ARG] [SECONDS] | focus | log | field | box |"
               " browser | list | window NAME | where ROLE |"
               " xid form|box|browser|list|preview|history\n");
  return 2;
}

}  // namespace

int wmain(int argc, wchar_t** wide_argv) {
  // The arguments as UTF-8, as the text the probe prints.
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(Utf8(wide_argv[i]));
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  // Positions in the screen's own pixels at every DPI, as xdotool takes them.
  SetProcessDPIAware();
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  HWND form = Form();
  if (command == "wait" && argc >= 3) {
    const std::string what = argv[2];
    const bool has_arg = what == "ended" || what == "focus" || what == "field" || what == "done" ||
                         what == "window" || what == "nowindow";
    if (has_arg && argc < 4) return Usage();
    const bool two_args = what == "shows";
    if (two_args && argc < 5) return Usage();
    const std::string arg = two_args  ? std::string(argv[3]) + "\t" + argv[4]
                            : has_arg ? argv[3]
                                      : "";
    const int at = two_args ? 5 : has_arg ? 4 : 3;
    return Wait(what, arg, argc > at ? std::atof(argv[at]) : 60);
  }
  if (command == "state") {
    Print(Describe(StateOf(form)));
    return 0;
  }
  if (!form) {
    std::fprintf(stderr, "window_probe: no window\n");
    return 1;
  }
  if (command == "focus") {
    Print(Role(Focus(form), form));
    return 0;
  }
  if (command == "log" || command == "field") {
    for (HWND child : Children(form)) {
      if (ClassOf(child) == L"Edit" && Utf8(Role(child, form)) == command) {
        Print(TextOf(child));
        return 0;
      }
    }
    std::fprintf(stderr, "window_probe: no %s\n", command.c_str());
    return 1;
  }
  if (command == "box") {
    HWND box = Dialog(form, false);
    if (!box) {
      std::fprintf(stderr, "window_probe: no box shows\n");
      return 1;
    }
    Print(BoxText(box));
    return 0;
  }
  if (command == "browser") {
    HWND browser = Dialog(form, true);
    if (!browser) {
      std::fprintf(stderr, "window_probe: no browser shows\n");
      return 1;
    }
    Print(std::to_wstring(TreeCount(browser)) + L"\n" +
          SelectedItem(ChildOfClass(browser, WC_TREEVIEWW)));
    return 0;
  }
  if (command == "list") {
    HWND list = List(form);
    HWND box = list ? ChildOfClass(list, L"ListBox") : nullptr;
    DWORD_PTR count = 0;
    if (!box || !Answer(box, LB_GETCOUNT, 0, 0, &count)) {
      std::fprintf(stderr, "window_probe: no suggestions show\n");
      return 1;
    }
    std::wstring items;
    for (DWORD_PTR i = 0; i < count; ++i) {
      DWORD_PTR length = 0;
      if (!Answer(box, LB_GETTEXTLEN, i, 0, &length)) return 1;
      std::wstring item(length + 1, L'\0');
      DWORD_PTR got = 0;
      if (!Answer(box, LB_GETTEXT, i, reinterpret_cast<LPARAM>(item.data()), &got)) return 1;
      item.resize(got);
      items += (i ? L"\n" : L"") + item;
    }
    Print(items);
    return 0;
  }
  if (command == "window" && argc == 3) {
    HWND top = Over(form, ClassNamed(argv[2]));
    if (!top) {
      std::fprintf(stderr, "window_probe: no %s shows\n", argv[2]);
      return 1;
    }
    Print(WindowContents(top, form));
    return 0;
  }
  if (command == "client") {
    POINT at{0, 0};
    ClientToScreen(form, &at);
    std::printf("%ld %ld\n", at.x, at.y);
    return 0;
  }
  if (command == "where" && (argc == 3 || argc == 4)) {
    std::vector<HWND> tops{form};
    for (HWND top :
         {Dialog(form, false), Dialog(form, true), List(form), Preview(form), History(form)}) {
      if (top) tops.push_back(top);
    }
    for (HWND top : tops) {
      for (HWND child : Children(top)) {
        if (!IsWindowVisible(child) || Utf8(Role(child, form)) != argv[2]) continue;
        RECT r;
        GetWindowRect(child, &r);
        if (argc == 4) {
          // A row's label, left of its middle: the list's own columns may end before the row.
          r = RowRect(child, std::atoi(argv[3]));
          if (IsRectEmpty(&r)) break;
          r.right = r.left + std::min<LONG>(r.right - r.left, 200);
        }
        std::printf("%ld %ld\n", (r.left + r.right) / 2, (r.top + r.bottom) / 2);
        return 0;
      }
    }
    std::fprintf(stderr, "window_probe: no %s shows\n", argv[2]);
    return 1;
  }
  if (command == "xid" && argc == 3) {
    const std::string what = argv[2];
    HWND hwnd = what == "form"      ? form
                : what == "box"     ? Dialog(form, false)
                : what == "browser" ? Dialog(form, true)
                : what == "list"    ? List(form)
                                    : Over(form, ClassNamed(what));
    const unsigned long long xid = XWindow(hwnd);
    if (!xid) {
      std::fprintf(stderr, "window_probe: no X window for the %s\n", what.c_str());
      return 1;
    }
    std::printf("%llu\n", xid);
    return 0;
  }
  return Usage();
}

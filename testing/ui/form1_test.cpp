#include "testing/ui/form1_test.h"

#include <atomic>
#include <thread>

namespace scriptfix::ui {

bool EndsInOneStop(const std::wstring& text) {
  auto stop = [](wchar_t c) { return c == L'.' || c == L'\u3002'; };
  return text.size() >= 2 && stop(text.back()) && !stop(text[text.size() - 2]);
}

std::string LocalFolderName() {
  switch (GetACP()) {
    case 936:
      return "\xCA\xFD\xBE\xDD";  // 数据
    default:                      // under Wine's C locale, file names hold ASCII only
      return "data";
  }
}

std::string ManyName(int i) {
  std::string name = "d";
  name.append(std::to_string(i % 30)).append("/f").append(std::to_string(i)).append(".txt");
  return name;
}

LogAppendWatch::LogAppendWatch(HWND memo) {
  memo_ = memo;
  appends_ = waiting_ = 0;
  hook_ = SetWindowsHookExW(WH_CALLWNDPROC, Look, nullptr, GetCurrentThreadId());
}

void LogAppendWatch::Stop() {
  if (hook_) UnhookWindowsHookEx(hook_);
  hook_ = nullptr;
}

LRESULT CALLBACK LogAppendWatch::Look(int code, WPARAM wparam, LPARAM lparam) {
  auto* call = reinterpret_cast<CWPSTRUCT*>(lparam);
  if (code >= 0 && call->hwnd == memo_ && call->message == EM_REPLACESEL) {
    ++appends_;
    if (GetCursor() == LoadCursorW(nullptr, IDC_WAIT) && Application->Busy()) ++waiting_;
  }
  return CallNextHookEx(nullptr, code, wparam, lparam);
}

Watch WatchWhile(TForm1& form, const std::function<void()>& act) {
  HWND hwnd = form.Handle();
  HWND memo = form.mmo1->Handle();
  HWND other = form.btnHardDisk->Handle();
  const LRESULT first_length = GetWindowTextLengthW(memo);
  std::atomic<bool> running{true};
  Watch seen;
  std::thread watcher([&] {
    bool knocked = false;
    while (running) {
      DWORD_PTR result;
      ++seen.probes;
      if (!SendMessageTimeoutW(hwnd, WM_NULL, 0, 0, SMTO_NORMAL, 1000, &result)) {
        ++seen.unanswered;
      }
      if (!running) break;
      InvalidateRect(memo, nullptr, FALSE);
      ++seen.repaints;
      bool painted = false;
      for (int i = 0; i < 100 && running && !painted; ++i) {
        painted = !GetUpdateRect(memo, nullptr, FALSE);
        if (!painted) Sleep(10);
      }
      if (!painted && running) ++seen.unpainted;
      if (SendMessageTimeoutW(memo, WM_GETTEXTLENGTH, 0, 0, SMTO_NORMAL, 1000, &result)) {
        if (running) seen.lengths.push_back(static_cast<LRESULT>(result));
      }
      if (!knocked && running && !seen.lengths.empty() && seen.lengths.back() > first_length) {
        PostMessageW(other, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
        PostMessageW(other, WM_LBUTTONUP, 0, MAKELPARAM(5, 5));
        PostMessageW(other, WM_KEYDOWN, VK_SPACE, 0);
        PostMessageW(other, WM_KEYUP, VK_SPACE, 0xC0000001);
        SendMessageTimeoutW(other, BM_CLICK, 0, 0, SMTO_NORMAL, 1000, &result);
        PostMessageW(hwnd, WM_CLOSE, 0, 0);
        knocked = true;
      }
      Sleep(50);
    }
  });
  act();
  running = false;
  watcher.join();
  Application->ProcessMessages();
  const LRESULT final_length = GetWindowTextLengthW(memo);
  for (LRESULT length : seen.lengths) {
    if (length > first_length && length < final_length) ++seen.mid_run_logs;
  }
  return seen;
}

}  // namespace scriptfix::ui

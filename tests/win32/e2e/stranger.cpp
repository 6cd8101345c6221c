// qel-stranger.exe: another program on the desktop, with no part in the loader's work, in the
// end-to-end tests under Wine. Finds the loader's window by its caption (--title TEXT: another
// window's; it waits up to 120 s for the window to appear) and
//   quit            posts it a WM_QUIT
//   copydata BYTES  sends it one WM_COPYDATA of BYTES bytes ("04AF0909", zeros after) from a
//                   window of its own
//   answer MS       posts it "WM_QEL_Answer" naming a window of its own, then keeps that
//                   window for MS ms and prints "COPYDATA <text>" for every WM_COPYDATA sent
//                   to it
// Options first: --when-text TEXT acts once a control of the window shows TEXT, --when-hidden
// TEXT once a control with TEXT is hidden, --when-progress N once the progress bar stands at N
// or beyond (each bounded at 120 s); --then-ms N waits N ms more.
// Prints a line starting "DONE" once the message went out. Exit status 0 when it was done,
// 1 when the window was not there (or the moment never came), 2 on bad arguments.
#include <windows.h>

#include <commctrl.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "loader_window.h"

namespace {

using qel::e2e::kCaption;
using qel::e2e::TextOf;

constexpr const char* kUsage =
    "usage: qel-stranger.exe [--title TEXT] [--when-text TEXT | --when-hidden TEXT | "
    "--when-progress N] [--then-ms N] quit | copydata BYTES | answer MS\n";
constexpr DWORD kWhenBoundMs = 120000;

LRESULT CALLBACK StrangerProc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_COPYDATA) {
    const auto* block = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    std::string text;
    if (block != nullptr && block->lpData != nullptr) {
      const char* p = static_cast<const char*>(block->lpData);
      text.assign(p, strnlen(p, block->cbData));
    }
    std::printf("COPYDATA %s\n", text.c_str());
    std::fflush(stdout);
    return 0;
  }
  return DefWindowProcW(w, msg, wParam, lParam);
}

HWND OwnWindow() {
  WNDCLASSW wc{};
  wc.lpfnWndProc = StrangerProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"QelStranger";
  RegisterClassW(&wc);
  return CreateWindowExW(0, L"QelStranger", L"stranger", WS_OVERLAPPED, 0, 0, 10, 10, nullptr,
                         nullptr, wc.hInstance, nullptr);
}

bool Number(const wchar_t* text, unsigned long* out) {
  wchar_t* end = nullptr;
  *out = std::wcstoul(text, &end, 10);
  return end != text && *end == L'\0';
}

struct ChildSearch {
  std::function<bool(HWND)> match;
  bool found = false;
};

BOOL CALLBACK MatchChild(HWND w, LPARAM lp) {
  auto* s = reinterpret_cast<ChildSearch*>(lp);
  if (s->match(w)) {
    s->found = true;
    return FALSE;
  }
  return TRUE;
}

// Polls the loader's controls until one matches; false at the bound or once the window is gone.
bool WaitFor(HWND form, const std::function<bool(HWND)>& match) {
  const DWORD start = GetTickCount();
  while (GetTickCount() - start < kWhenBoundMs) {
    if (!IsWindow(form)) return false;
    ChildSearch s{match};
    EnumChildWindows(form, MatchChild, reinterpret_cast<LPARAM>(&s));
    if (s.found) return true;
    Sleep(5);
  }
  return false;
}

std::wstring ClassOf(HWND w) {
  wchar_t cls[64];
  const int n = GetClassNameW(w, cls, 64);
  return std::wstring(cls, n > 0 ? static_cast<std::size_t>(n) : 0u);
}

}  // namespace

int main() {
  // The wide command line: the texts to wait for are Russian, whatever the ANSI code page is.
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return 2;
  int at = 1;
  std::function<bool(HWND)> when;
  unsigned long thenMs = 0;
  std::wstring caption = kCaption;
  for (; argc > at + 1 && std::wcsncmp(argv[at], L"--", 2) == 0; at += 2) {
    const std::wstring option = argv[at];
    const std::wstring value = argv[at + 1];
    unsigned long n = 0;
    if (option == L"--when-text") {
      when = [value](HWND w) { return IsWindowVisible(w) && TextOf(w) == value; };
    } else if (option == L"--when-hidden") {
      when = [value](HWND w) { return !IsWindowVisible(w) && TextOf(w) == value; };
    } else if (option == L"--when-progress" && Number(value.c_str(), &n)) {
      when = [n](HWND w) {
        return _wcsicmp(ClassOf(w).c_str(), PROGRESS_CLASSW) == 0 && IsWindowVisible(w) &&
               static_cast<unsigned long>(SendMessageW(w, PBM_GETPOS, 0, 0)) >= n;
      };
    } else if (option == L"--title") {
      caption = value;
    } else if (option == L"--then-ms" && Number(value.c_str(), &thenMs)) {
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (argc <= at) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::wstring verb = argv[at];
  unsigned long n = 0;
  if ((verb == L"copydata" || verb == L"answer") && (argc != at + 2 || !Number(argv[at + 1], &n))) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (verb != L"quit" && verb != L"copydata" && verb != L"answer") {
    std::fputs(kUsage, stderr);
    return 2;
  }

  // The window may not be there yet.
  HWND form = nullptr;
  for (const DWORD start = GetTickCount(); form == nullptr; Sleep(5)) {
    form = FindWindowW(nullptr, caption.c_str());
    if (form == nullptr && GetTickCount() - start >= kWhenBoundMs) return 1;
  }
  HWND self = verb == L"quit" ? nullptr : OwnWindow();
  if (verb != L"quit" && self == nullptr) {
    std::fputs("qel-stranger: cannot make a window\n", stderr);
    return 1;
  }
  if (when && !WaitFor(form, when)) {
    std::fputs("qel-stranger: the moment to act never came\n", stderr);
    return 1;
  }
  Sleep(thenMs);

  if (verb == L"quit") {
    if (!PostMessageW(form, WM_QUIT, 0, 0)) return 1;
    std::puts("DONE");
    return 0;
  }
  if (verb == L"copydata") {
    std::vector<char> data(n, '\0');
    const std::string text = "04AF0909";
    std::memcpy(data.data(), text.data(), std::min<std::size_t>(text.size(), data.size()));
    COPYDATASTRUCT block{};
    block.cbData = static_cast<DWORD>(data.size());
    block.lpData = data.empty() ? nullptr : data.data();
    DWORD_PTR result = 0;
    SetLastError(0);
    const LRESULT ok =
        SendMessageTimeoutW(form, WM_COPYDATA, reinterpret_cast<WPARAM>(self),
                            reinterpret_cast<LPARAM>(&block), SMTO_NORMAL, 10000, &result);
    std::printf("DONE sent %lu bytes: %s (error %lu)\n", n, ok ? "handled" : "not handled",
                ok ? 0ul : GetLastError());
    return 0;
  }
  const UINT answer = RegisterWindowMessageW(L"WM_QEL_Answer");
  if (answer == 0 || !PostMessageW(form, answer, reinterpret_cast<WPARAM>(self), 0)) return 1;
  std::puts("DONE");
  std::fflush(stdout);
  const DWORD start = GetTickCount();
  for (DWORD waited = 0; waited < n; waited = GetTickCount() - start) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, n - waited, QS_ALLINPUT);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  return 0;
}

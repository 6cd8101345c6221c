// qel-press.exe: the operator's hand in the end-to-end tests under Wine. Finds the loader's
// window by its caption and
//   qel-press.exe click TEXT   clicks the visible button whose text is TEXT (UTF-8)
//   qel-press.exe close        asks the window to close, as the close box does
//   qel-press.exe close-first  waits for the window (up to 60 s) and asks it to close the
//                              moment it is there: a close within the window's first moments
//   qel-press.exe ok           presses OK on the loader's message box
// Exit status 0 when it was done, 1 when the window or control was not there.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <shellapi.h>

#include "loader_window.h"

namespace {

using qel::e2e::kCaption;
using qel::e2e::TextOf;

constexpr const wchar_t* kBoxTitle = L"QEL USB Interface loader";

struct Search {
  std::wstring text;
  HWND found = nullptr;
};

BOOL CALLBACK FindButton(HWND w, LPARAM lp) {
  auto* s = reinterpret_cast<Search*>(lp);
  wchar_t cls[32];
  GetClassNameW(w, cls, 32);
  if (_wcsicmp(cls, L"Button") == 0 && IsWindowVisible(w) && TextOf(w) == s->text) {
    s->found = w;
    return FALSE;
  }
  return TRUE;
}

// The box: a dialog of the loader's process titled with the application title.
BOOL CALLBACK FindBox(HWND w, LPARAM lp) {
  auto* s = reinterpret_cast<Search*>(lp);
  wchar_t cls[32];
  GetClassNameW(w, cls, 32);
  if (std::wcscmp(cls, L"#32770") == 0 && TextOf(w) == kBoxTitle) {
    s->found = w;
    return FALSE;
  }
  return TRUE;
}

}  // namespace

int main() {
  // The wide command line: the button texts are Russian, whatever the ANSI code page is.
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 2) {
    std::fputs("usage: qel-press.exe click TEXT | close | close-first | ok\n", stderr);
    return 2;
  }
  const std::wstring verb = argv[1];
  if (verb == L"ok") {
    Search s;
    EnumWindows(FindBox, reinterpret_cast<LPARAM>(&s));
    if (s.found == nullptr) return 1;
    PostMessageW(s.found, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    return 0;
  }
  if (verb == L"close-first") {
    // Started before the loader, so that no program start of its own comes between.
    for (DWORD waited = 0; waited < 60000; ++waited) {
      if (HWND form = FindWindowW(nullptr, kCaption)) {
        PostMessageW(form, WM_SYSCOMMAND, SC_CLOSE, 0);
        return 0;
      }
      Sleep(1);
    }
    return 1;
  }
  HWND form = FindWindowW(nullptr, kCaption);
  if (form == nullptr) return 1;
  if (verb == L"close") {
    PostMessageW(form, WM_SYSCOMMAND, SC_CLOSE, 0);
    return 0;
  }
  if (verb == L"click" && argc == 3) {
    // A disabled window (a box is open) takes no click; the caller tries again.
    if (!IsWindowEnabled(form)) return 1;
    Search s{argv[2]};
    EnumChildWindows(form, FindButton, reinterpret_cast<LPARAM>(&s));
    if (s.found == nullptr) return 1;
    // The notification a click makes the button send to its parent. A posted BM_CLICK goes
    // through a simulated mouse press, which Wine can drop when the window is not active.
    PostMessageW(GetParent(s.found), WM_COMMAND,
                 MAKEWPARAM(static_cast<WORD>(GetDlgCtrlID(s.found)), BN_CLICKED),
                 reinterpret_cast<LPARAM>(s.found));
    return 0;
  }
  std::fputs("usage: qel-press.exe click TEXT | close | close-first | ok\n", stderr);
  return 2;
}

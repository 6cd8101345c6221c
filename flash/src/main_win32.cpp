// Entry on Windows: a console program. The host's broadcast reaches only top-level windows, so
// the program keeps a hidden one; its messages are handled in the console toolkit's waits.
// Output is UTF-8, on the console too.
// First: it brings <windows.h> without its MessageBox macro, which would rename the toolkit's
// method in the headers after it.
#include "ui/win32_toolkit.h"

#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "d2xx/ftd2xx_dll.h"
#include "flash/program.h"
#include "host/win32_transport.h"
#include "sync/thread_annotations.h"
#include "sync/wake.h"
#include "ui/core.h"

namespace {

// The hidden window and the wait that handles its messages.
class HiddenWindow final : public qel::ui::ConsolePump {
 public:
  HiddenWindow() {
    if (!event_.ok()) qel::ui::Fatal("qel-flash", "cannot create the wake event", "HiddenWindow");
    WNDCLASSW wc{};
    wc.lpfnWndProc = &HiddenWindow::Proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"QelFlashHost";
    RegisterClassW(&wc);
    // Top-level (not message-only: a broadcast skips those), never shown.
    hwnd_ = CreateWindowExW(0, wc.lpszClassName, L"qel-flash", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                            nullptr, wc.hInstance, nullptr);
    if (hwnd_ != nullptr) SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }
  ~HiddenWindow() override {
    if (hwnd_ != nullptr) DestroyWindow(hwnd_);
  }
  HiddenWindow(const HiddenWindow&) = delete;
  HiddenWindow& operator=(const HiddenWindow&) = delete;

  HWND Handle() const { return hwnd_; }
  void Install(std::function<void(const MSG&)> posted,
               std::function<LRESULT(WPARAM, LPARAM)> copyData) {
    posted_ = std::move(posted);
    copyData_ = std::move(copyData);
  }

  // ConsolePump
  void Dispatch() override {
    MSG msg;
    for (;;) {
      const BOOL got = PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE);
      if (got == 0) return;
      if (got < 0) {
        // Nothing in msg to dispatch; the wait goes on.
        readFailure_.Handle("PeekMessageW", got);
        return;
      }
      if (posted_) posted_(msg);
      DispatchMessageW(&msg);
    }
  }
  void Wait(unsigned ms) override {
    // Also returns for a message sent to the window (the host's WM_COPYDATA).
    HANDLE wake = event_.native();
    MsgWaitForMultipleObjectsEx(1, &wake, ms, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  }
  void Signal() override { event_.Signal(); }

 private:
  static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<HiddenWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (msg == WM_COPYDATA && self != nullptr && self->copyData_) {
      return self->copyData_(wParam, lParam);
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
  }

  qel::sync::Event event_;
  HWND hwnd_ = nullptr;
  qel::ui::MessageReadFailure readFailure_{"qel-flash"};
  std::function<void(const MSG&)> posted_;
  std::function<LRESULT(WPARAM, LPARAM)> copyData_;
};

// Ctrl+C, Ctrl+Break and the console's close: the close box, from the loop.
qel::sync::Mutex interruptMu;
std::function<void()> interruptHandler QEL_GUARDED_BY(interruptMu);

BOOL WINAPI OnConsoleEvent(DWORD type) {
  std::function<void()> fn;
  {
    qel::sync::MutexLock lock(interruptMu);
    fn = interruptHandler;
  }
  if (!fn) return FALSE;  // the default: end the program
  fn();
  // After the console's close, a logoff or a shutdown the system ends the process as soon as
  // this returns: it waits here instead, for the program to end by itself (the system's own
  // bound still applies).
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) Sleep(INFINITE);
  return TRUE;
}

// One argument as the C runtime splits a command line again.
std::wstring Quoted(const std::wstring& arg) {
  std::wstring q = L"\"";
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    q.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    q += c;
  }
  q.append(slashes * 2, L'\\');
  return q + L"\"";
}

// Each child's standard output through a pipe, read by a thread of its own; the lines meet in
// one queue that this thread empties.
std::vector<int> RunChildren(const std::vector<std::vector<std::string>>& args,
                             const std::function<void(std::size_t, std::string_view)>& line) {
  std::vector<int> exits(args.size(), 1);
  wchar_t self[MAX_PATH];
  if (GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) return exits;
  struct Queue {
    qel::sync::Mutex mu;
    qel::sync::CondVar cv;
    std::deque<std::pair<std::size_t, std::string>> lines QEL_GUARDED_BY(mu);
    std::size_t open QEL_GUARDED_BY(mu) = 0;  // readers still reading
  } q;
  std::vector<HANDLE> processes(args.size(), nullptr);
  std::vector<std::thread> readers;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE nul =
      CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  for (std::size_t i = 0; i < args.size(); ++i) {
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) continue;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    std::wstring cmd = Quoted(self);
    for (const auto& a : args[i]) cmd += L" " + Quoted(qel::ui::Widen(a));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nul;
    si.hStdOutput = writeEnd;
    si.hStdError = nul;
    PROCESS_INFORMATION pi{};
    const BOOL ok =
        CreateProcessW(self, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    CloseHandle(writeEnd);
    if (!ok) {
      CloseHandle(readEnd);
      continue;
    }
    CloseHandle(pi.hThread);
    processes[i] = pi.hProcess;
    {
      qel::sync::MutexLock lock(q.mu);
      ++q.open;
    }
    readers.emplace_back([&q, i, readEnd] {
      std::string pending;
      char buf[4096];
      DWORD got = 0;
      while (ReadFile(readEnd, buf, sizeof buf, &got, nullptr) && got > 0) {
        pending.append(buf, got);
        qel::sync::MutexLock lock(q.mu);
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
          std::string one = pending.substr(0, nl);
          if (!one.empty() && one.back() == '\r') one.pop_back();
          q.lines.emplace_back(i, std::move(one));
          pending.erase(0, nl + 1);
        }
        q.cv.NotifyAll();
      }
      CloseHandle(readEnd);
      qel::sync::MutexLock lock(q.mu);
      --q.open;
      q.cv.NotifyAll();
    });
  }
  for (;;) {
    std::pair<std::size_t, std::string> next;
    {
      qel::sync::MutexLock lock(q.mu);
      while (q.lines.empty() && q.open > 0) q.cv.Wait(q.mu);
      if (q.lines.empty()) break;
      next = std::move(q.lines.front());
      q.lines.pop_front();
    }
    line(next.first, next.second);
  }
  for (auto& t : readers) t.join();
  for (std::size_t i = 0; i < processes.size(); ++i) {
    if (processes[i] == nullptr) continue;
    WaitForSingleObject(processes[i], INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(processes[i], &code);
    exits[i] = static_cast<int>(code);
    CloseHandle(processes[i]);
  }
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  return exits;
}

std::vector<std::string> Arguments() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> out;
  for (int i = 1; argv != nullptr && i < argc; ++i) out.push_back(qel::ui::Narrow(argv[i]));
  LocalFree(argv);
  return out;
}

// Without the vendor's driver library no device can be reached: what to do, told once at the
// start, as the window tells it (the search then finds nothing, as without a device).
const char* DriverProblem() {
  switch (qel::d2xx::VendorDllState()) {
    case qel::d2xx::VendorDll::Loaded:
      return nullptr;
    case qel::d2xx::VendorDll::Missing:
      return "the FTDI D2XX driver (FTD2XX.DLL) is not installed: no device can be reached. "
             "Install the driver and run qel-flash again.";
    case qel::d2xx::VendorDll::Incomplete:
      return "FTD2XX.DLL lacks functions qel-flash needs: install a current FTDI D2XX driver "
             "and run qel-flash again.";
    case qel::d2xx::VendorDll::WrongBits:
      return "FTD2XX.DLL is not a 32-bit library (probably a 64-bit one), and qel-flash needs "
             "the 32-bit one. Remove FTD2XX.DLL from qel-flash's folder (the FTDI D2XX driver "
             "puts the right one in the system folder) and run qel-flash again.";
  }
  return nullptr;
}

// UTF-8 while the program runs; the console's own code page again after (it outlives us).
class Utf8Console {
 public:
  Utf8Console() : saved_(GetConsoleOutputCP()) { SetConsoleOutputCP(CP_UTF8); }
  ~Utf8Console() {
    if (saved_ != 0) SetConsoleOutputCP(saved_);
  }
  Utf8Console(const Utf8Console&) = delete;
  Utf8Console& operator=(const Utf8Console&) = delete;

 private:
  const UINT saved_;
};

}  // namespace

int main() {
  const Utf8Console utf8;
  const std::vector<std::string> owned = Arguments();
  std::vector<std::string_view> args(owned.begin(), owned.end());

  static HiddenWindow* window = new HiddenWindow;  // the program's whole run
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);

  qel::flash::Platform platform;
  platform.resources = [](std::string_view type, std::string_view name) {
    return qel::ui::ReadResource(GetModuleHandleW(nullptr), type, name);
  };
  platform.pump = window;
  platform.transport = [](qel::host::Poster) -> std::unique_ptr<qel::host::Transport> {
    auto t = std::make_unique<qel::host::Win32Transport>(qel::host::Win32Window{
        .handle = [] { return window->Handle(); },
        .install =
            [](std::function<void(const MSG&)> posted,
               std::function<LRESULT(WPARAM, LPARAM)> copyData) {
              window->Install(std::move(posted), std::move(copyData));
            },
    });
    return t;
  };
  platform.stderrIsTerminal = _isatty(_fileno(stderr)) != 0;
  platform.runChildren = RunChildren;
  // The children share the console, so Ctrl+C reaches each of them already.
  platform.onInterrupt = [](std::function<void()> fn) {
    qel::sync::MutexLock lock(interruptMu);
    interruptHandler = std::move(fn);
  };
  if (const char* problem = DriverProblem()) std::fprintf(stderr, "qel-flash: %s\n", problem);
  return qel::flash::Main(args, platform);
}

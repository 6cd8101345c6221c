// The Win32 host transport with real windows under Wine: WM_COPYDATA both ways
// with a host window on another thread, the bounds, and the broadcast road against
// qel-hostsim.exe (a broadcast skips the sender's own process).
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/win32_transport.h"

namespace qel::host {
namespace {

using namespace std::chrono_literals;

// A window whose thread runs a message loop with the posted-message hook, as the loader's
// window does.
class LoopWindow {
 public:
  LoopWindow() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = &LoopWindow::Proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"QelTransportTest";
    RegisterClassW(&wc);  // fails harmlessly when already registered
    hwnd_ = CreateWindowExW(0, L"QelTransportTest", L"test", WS_OVERLAPPED, 0, 0, 10, 10, nullptr,
                            nullptr, GetModuleHandleW(nullptr), this);
  }
  ~LoopWindow() { DestroyWindow(hwnd_); }

  HWND hwnd() const { return hwnd_; }
  Win32Window Hooks() {
    return {[this] { return hwnd_; },
            [this](std::function<void(const MSG&)> p, std::function<LRESULT(WPARAM, LPARAM)> c) {
              posted_ = std::move(p);
              copyData_ = std::move(c);
            }};
  }
  // Pumps until done() or the bound passes (a generous bound that only catches a hang).
  bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = 10s) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (posted_) posted_(msg);
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    }
    return true;
  }

 private:
  static LRESULT CALLBACK Proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    if (m == WM_NCCREATE) {
      SetWindowLongPtrW(
          w, GWLP_USERDATA,
          reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams));
    }
    auto* self = reinterpret_cast<LoopWindow*>(GetWindowLongPtrW(w, GWLP_USERDATA));
    if (m == WM_COPYDATA && self != nullptr && self->copyData_) return self->copyData_(wp, lp);
    return DefWindowProcW(w, m, wp, lp);
  }

  HWND hwnd_ = nullptr;
  std::function<void(const MSG&)> posted_;
  std::function<LRESULT(WPARAM, LPARAM)> copyData_;
};

// Window creation and destruction on another thread may send messages to ours: keep taking
// them while waiting for it.
void PumpWhile(const std::function<bool()>& busy) {
  while (busy()) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
}

// A host window on a thread of its own: records every WM_COPYDATA, can stall in its handler
// and can send a text back from inside it.
class HostThread {
 public:
  struct Seen {
    WPARAM wParam;
    ULONG_PTR dwData;
    DWORD cbData;
    std::string text;
  };

  // stallMs: each text is held this long, or until the host goes. replyInside: answers every
  // text at once with this one, sent back from inside its handler.
  explicit HostThread(DWORD stallMs = 0, std::string replyInside = {})
      : stallMs_(stallMs), replyInside_(std::move(replyInside)) {
    thread_ = std::thread([this] {
      Run();
      done_.store(true);
    });
    PumpWhile([this] { return hwnd_.load() == nullptr; });
  }
  ~HostThread() {
    {
      std::lock_guard lock(mu_);
      going_ = true;
    }
    goingChanged_.notify_all();
    PostMessageW(hwnd_.load(), WM_CLOSE, 0, 0);
    PumpWhile([this] { return !done_.load(); });
    thread_.join();
  }
  HWND hwnd() const { return hwnd_.load(); }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void Run() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = &HostThread::Proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"QelTransportTestHost";
    RegisterClassW(&wc);
    HWND w = CreateWindowExW(0, L"QelTransportTestHost", L"host", WS_OVERLAPPED, 0, 0, 10, 10,
                             nullptr, nullptr, GetModuleHandleW(nullptr), this);
    hwnd_.store(w);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  }
  static LRESULT CALLBACK Proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    if (m == WM_NCCREATE) {
      SetWindowLongPtrW(
          w, GWLP_USERDATA,
          reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams));
    }
    auto* self = reinterpret_cast<HostThread*>(GetWindowLongPtrW(w, GWLP_USERDATA));
    if (m == WM_COPYDATA && self != nullptr) {
      const auto* cd = reinterpret_cast<const COPYDATASTRUCT*>(lp);
      {
        std::lock_guard lock(self->mu_);
        self->seen_.push_back({wp, cd->dwData, cd->cbData,
                               std::string(static_cast<const char*>(cd->lpData), cd->cbData)});
      }
      if (self->stallMs_ > 0) {
        std::unique_lock lock(self->mu_);
        self->goingChanged_.wait_for(lock, std::chrono::milliseconds(self->stallMs_),
                                     [self] { return self->going_; });
      }
      if (!self->replyInside_.empty()) {
        COPYDATASTRUCT back{0, static_cast<DWORD>(self->replyInside_.size()),
                            self->replyInside_.data()};
        DWORD_PTR r = 0;
        SendMessageTimeoutW(reinterpret_cast<HWND>(wp), WM_COPYDATA, reinterpret_cast<WPARAM>(w),
                            reinterpret_cast<LPARAM>(&back), SMTO_NORMAL, 2000, &r);
      }
      return 0;
    }
    if (m == WM_CLOSE) {
      DestroyWindow(w);
      PostQuitMessage(0);
      return 0;
    }
    return DefWindowProcW(w, m, wp, lp);
  }

  const DWORD stallMs_;
  std::string replyInside_;
  std::atomic<bool> done_{false};
  std::thread thread_;
  std::atomic<HWND> hwnd_{nullptr};
  std::mutex mu_;
  std::condition_variable goingChanged_;
  bool going_ = false;  // guarded by mu_
  std::vector<Seen> seen_;
};

Handle HandleOfWindow(HWND w) {
  return HandleOf(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(w)));
}

std::vector<std::uint8_t> Bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(Win32Transport, RegistersBothMessagesAndSelfIsOurWindow) {
  LoopWindow loader;
  ASSERT_NE(loader.hwnd(), nullptr) << "no window: Wine needs an X display";
  Win32Transport t(loader.Hooks());
  ASSERT_TRUE(t.RegMsg());
  EXPECT_EQ(t.RequestMessage(), RegisterWindowMessageA("WM_QEL_Request"));
  EXPECT_EQ(t.AnswerMessage(), RegisterWindowMessageA("WM_QEL_Answer"));
  EXPECT_NE(t.RequestMessage(), t.AnswerMessage());
  EXPECT_EQ(t.Self(), HandleOfWindow(loader.hwnd()));
}

TEST(Win32Transport, SendCarriesOurWindowAndTheBlockAsGiven) {
  LoopWindow loader;
  HostThread host;
  Win32Transport t(loader.Hooks());
  ASSERT_TRUE(t.RegMsg());
  EXPECT_EQ(t.SendCopyData(HandleOfWindow(host.hwnd()), 0, Bytes("03B000"), 5000ms),
            SendStatus::Delivered);
  // The call returns once the host has handled it: the record is there already.
  auto seen = host.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].wParam, reinterpret_cast<WPARAM>(loader.hwnd()));
  EXPECT_EQ(seen[0].dwData, 0u);
  EXPECT_EQ(seen[0].cbData, 6u);
  EXPECT_EQ(seen[0].text, "03B000");
}

TEST(Win32Transport, AReplySentFromInsideTheHostsHandlerIsHandledDuringOurSend) {
  LoopWindow loader;
  HostThread host(/*stallMs=*/0, "04AF020A");
  Win32Transport t(loader.Hooks());
  ASSERT_TRUE(t.RegMsg());
  std::vector<std::string> got;
  bool posted = false;
  Events ev;
  ev.copyData = [&](const Handle& sender, std::uint32_t, std::span<const std::uint8_t> data) {
    EXPECT_EQ(sender, HandleOfWindow(host.hwnd()));
    got.emplace_back(data.begin(), data.end());
  };
  ev.answer = [&](const Handle&, const std::string&, std::int32_t) { posted = true; };
  t.SetEvents(ev);
  // Posted before the send: it must wait for the loop, not run inside the send.
  PostMessageW(loader.hwnd(), t.AnswerMessage(), 1, 0);
  EXPECT_EQ(t.SendCopyData(HandleOfWindow(host.hwnd()), 0, Bytes("02B1"), 5000ms),
            SendStatus::Delivered);
  EXPECT_EQ(got, std::vector<std::string>{"04AF020A"});
  EXPECT_FALSE(posted);
  EXPECT_TRUE(loader.PumpUntil([&] { return posted; }));
}

TEST(Win32Transport, SendStatusForNobodyTheBroadcastHandleAndAStalledHost) {
  LoopWindow loader;
  Win32Transport t(loader.Hooks());
  ASSERT_TRUE(t.RegMsg());
  EXPECT_EQ(t.SendCopyData("", 0, Bytes("03B001"), 1000ms), SendStatus::NoReceiver);
  EXPECT_EQ(t.SendCopyData("0000FFFF", 0, Bytes("03B001"), 1000ms), SendStatus::NoReceiver);
  {
    HostThread gone;
    const Handle h = HandleOfWindow(gone.hwnd());
    // Destroyed with the thread below; a handle that no longer names a window.
    PostMessageW(gone.hwnd(), WM_CLOSE, 0, 0);
    PumpWhile([&] { return IsWindow(gone.hwnd()) != FALSE; });
    EXPECT_EQ(t.SendCopyData(h, 0, Bytes("03B001"), 1000ms), SendStatus::NoReceiver);
  }
  {
    HostThread host;
    // A spent bound sends nothing.
    EXPECT_EQ(t.SendCopyData(HandleOfWindow(host.hwnd()), 0, Bytes("03B001"), 0ms),
              SendStatus::TimedOut);
    EXPECT_TRUE(host.seen().empty());
  }
  // Stuck far longer than a send that ends at its bound may take on the slowest machine.
  HostThread stalled(/*stallMs=*/30000);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(t.SendCopyData(HandleOfWindow(stalled.hwnd()), 0, Bytes("03B001"), 200ms),
            SendStatus::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Win32Transport, IncomingCopyDataNamesItsWParamAndIsBoundedByCbData) {
  LoopWindow loader;
  Win32Transport t(loader.Hooks());
  ASSERT_TRUE(t.RegMsg());
  std::vector<std::pair<Handle, std::string>> got;
  Events ev;
  ev.copyData = [&](const Handle& sender, std::uint32_t dwData,
                    std::span<const std::uint8_t> data) {
    EXPECT_EQ(dwData, 7u);
    got.emplace_back(sender, std::string(data.begin(), data.end()));
  };
  t.SetEvents(ev);
  char text[] = "04AF020Axyz";
  COPYDATASTRUCT cd{7, 8, text};
  DWORD_PTR result = 1;
  // From "another window" (any wParam), sent as a host sends it.
  ASSERT_NE(SendMessageTimeoutW(loader.hwnd(), WM_COPYDATA, 0x00012345,
                                reinterpret_cast<LPARAM>(&cd), SMTO_NORMAL, 2000, &result),
            0);
  EXPECT_EQ(result, 0u);
  cd.cbData = 0;
  SendMessageTimeoutW(loader.hwnd(), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cd), SMTO_NORMAL,
                      2000, &result);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (std::pair<Handle, std::string>{"00012345", "04AF020A"}));
  EXPECT_EQ(got[1], (std::pair<Handle, std::string>{"", ""}));
}

TEST(Win32Transport, AnAnswerCountsOnlyWhenPosted) {
  LoopWindow loader;
  Win32Transport t(loader.Hooks());
  ASSERT_TRUE(t.RegMsg());
  std::vector<Handle> answers;
  Events ev;
  ev.answer = [&](const Handle& sender, const std::string& wParam, std::int32_t) {
    EXPECT_EQ(sender, wParam);
    answers.push_back(sender);
  };
  t.SetEvents(ev);
  HostThread host;
  // Sent: it goes straight to the window procedure and never passes the hook.
  DWORD_PTR r = 0;
  SendMessageTimeoutW(loader.hwnd(), t.AnswerMessage(), reinterpret_cast<WPARAM>(host.hwnd()), 0,
                      SMTO_NORMAL, 2000, &r);
  PostMessageW(loader.hwnd(), t.AnswerMessage(), reinterpret_cast<WPARAM>(host.hwnd()), 0);
  ASSERT_TRUE(loader.PumpUntil([&] { return !answers.empty(); }));
  loader.PumpUntil([] { return false; }, 100ms);
  EXPECT_EQ(answers, std::vector<Handle>{HandleOfWindow(host.hwnd())});
}

// The broadcast skips our own process, so the host is qel-hostsim.exe beside this program.
TEST(Win32Transport, HostSimulatorAnswersTheBroadcastAndRepliesToTheVersionQuery) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring dir(self);
  dir = dir.substr(0, dir.find_last_of(L"\\/") + 1);
  wchar_t tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  const std::wstring log =
      std::wstring(tmp) + L"qel-transport-test-" + std::to_wstring(GetCurrentProcessId()) + L".log";
  std::wstring cmd = L"\"" + dir + L"qel-hostsim.exe\" --timeout-ms 20000 --log \"" + log + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(
      CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
      << "qel-hostsim.exe beside the test";
  LoopWindow loader;
  Win32Transport t(loader.Hooks());
  ASSERT_TRUE(t.RegMsg());
  Handle host;
  std::string reply;
  Events ev;
  ev.answer = [&](const Handle& sender, const std::string&, std::int32_t) {
    host = sender;
    EXPECT_EQ(t.SendCopyData(sender, 0, Bytes("02B1"), 5000ms), SendStatus::Delivered);
  };
  ev.copyData = [&](const Handle& sender, std::uint32_t, std::span<const std::uint8_t> data) {
    if (sender == host) reply.assign(data.begin(), data.end());
  };
  t.SetEvents(ev);
  bool answered = false;
  // Again until it answers: its window may not exist yet at the first broadcast.
  for (int i = 0; i < 50 && !answered; ++i) {
    t.Broadcast();
    answered = loader.PumpUntil([&] { return !host.empty(); }, 200ms);
  }
  ASSERT_TRUE(answered);
  EXPECT_TRUE(loader.PumpUntil([&] { return !reply.empty(); }));
  EXPECT_EQ(reply, "04AF0207");
  TerminateProcess(pi.hProcess, 0);
  WaitForSingleObject(pi.hProcess, 5000);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);

  std::ifstream in{std::filesystem::path(log)};
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  // The broadcast carried our window; the query came with cbData 4 and dwData 0.
  EXPECT_NE(text.find("\"msg\":\"WM_QEL_Request\",\"wParam\":\"" + t.Self() + "\",\"lParam\":0"),
            std::string::npos)
      << text;
  EXPECT_NE(
      text.find("\"wParam\":\"" + t.Self() + "\",\"text\":\"02B1\",\"cbData\":4,\"dwData\":0"),
      std::string::npos)
      << text;
  DeleteFileW(log.c_str());
}

}  // namespace
}  // namespace qel::host

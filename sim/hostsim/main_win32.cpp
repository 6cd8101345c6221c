// qel-hostsim.exe: the host application's stand-in on Windows, with the switches of the Linux
// one but speaking the real window messages. A hidden top-level window hears the loader's
// broadcast "WM_QEL_Request", posts "WM_QEL_Answer" back and takes WM_COPYDATA; it replies to
// the version query, can hold the device through FTD2XX.DLL and hand it over, and can
// misbehave on purpose. Every message it receives is logged as one JSON line.
#include <windows.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "host/host_script.h"
#include "host_log.h"
#include "protocol/protocol.h"
#include "ui/win32_toolkit.h"

namespace {

using qel::hostsim::HostLog;
using qel::hostsim::JsonString;
using qel::protocol::kDeviceDescription;
// All four timers belong to main_, so OnTimer tells them apart by id alone. Calling SetTimer again
// with an id that is running restarts that timer instead of adding another.
constexpr UINT_PTR kAnswerTimer = 1;
constexpr UINT_PTR kRetryTimer = 2;
constexpr UINT_PTR kQuitTimer = 3;
constexpr UINT_PTR kTimeoutTimer = 4;
// Posted to ourselves: send the version reply once the handler for "02B1" has returned.
constexpr UINT kSendReply = WM_APP + 1;

constexpr const char* kUsage =
    R"(usage: qel-hostsim [options]
Stand-in for the device's host application, on window messages.
Prints READY <window handle> once listening. Exit status: 0 after --exit-after,
--timeout-ms or Ctrl+C; 1 when the window cannot be made; 2 on a bad switch.

  --answer-after-ms N              answer the broadcast after N ms
  --never-answer                   never answer the broadcast
  --answer-twice                   answer every broadcast twice
  --answer-from-second-connection  answer from a second window (its handle as wParam)
  --reply TEXT                     version reply text (default 04AF0207)
  --malformed                      reply 04AFZZ07
  --never-reply                    never reply to 02B1
  --reply-inside-handler           send the reply from inside the handler for 02B1
  --spoof TEXT                     after each reply, send TEXT from a third window
                                   (its own handle as wParam): the loader must ignore it
  --hold-device                    hold the device; hand it over on 03B000
  --stall                          stop handling messages: sleep in every WM_COPYDATA
  --stall-on TEXT                  stall only on this text
  --stall-ms N                     how long a stall lasts (default 30000)
  --log FILE                       append one JSON line per message to FILE
  --exit-after N                   exit after N received messages
  --timeout-ms N                   exit after N ms
  --help                           this text
)";

struct Options {
  qel::host::HostScript script;
  bool answerFromSecond = false;
  std::string spoof;
  std::string logFile;
  int timeoutMs = 0;
};

// The two driver calls a host needs to hold the device, from the vendor's DLL.
using FtOpenEx = unsigned long(__stdcall*)(void*, unsigned long, void**);
using FtClose = unsigned long(__stdcall*)(void*);
constexpr unsigned long kOpenByDescription = 2;

// GetProcAddress's untyped result as the function it is (through void(*)(), the one cast
// between function types that is meant to be made).
template <typename Fn>
Fn Proc(HMODULE dll, const char* name) {
  // A DLL that failed to load gives null just as a lacking export does, so Start can report both
  // with one test.
  if (dll == nullptr) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(dll, name)));
}

// Eight upper-case digits without a prefix: 0x1A2B becomes "00001A2B". unsigned long has 32 bits
// on Windows, so the upper half of a 64-bit value is dropped; window handles carry nothing
// significant there.
std::string Hex(std::uintptr_t v) {
  char text[9];
  std::snprintf(text, sizeof text, "%08lX", static_cast<unsigned long>(v));
  return text;
}

class HostSim {
 public:
  explicit HostSim(Options options) : options_(std::move(options)), behaviour_(options_.script) {}
  ~HostSim() { CloseDevice(); }
  HostSim(const HostSim&) = delete;
  HostSim& operator=(const HostSim&) = delete;

  bool Start() {
    if (!options_.logFile.empty()) {
      if (!log_.Open(options_.logFile)) {
        std::fprintf(stderr, "qel-hostsim: cannot open log %s\n", options_.logFile.c_str());
        return false;
      }
    }
    request_ = RegisterWindowMessageA("WM_QEL_Request");
    answer_ = RegisterWindowMessageA("WM_QEL_Answer");
    if (request_ == 0 || answer_ == 0) {
      std::fprintf(stderr, "qel-hostsim: cannot register the messages\n");
      return false;
    }
    WNDCLASSA wc{};
    wc.lpfnWndProc = &HostSim::WndProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "QelHostSim";
    if (RegisterClassA(&wc) == 0) {
      std::fprintf(stderr, "qel-hostsim: cannot register the window class\n");
      return false;
    }
    // Hidden top-level windows: a broadcast reaches them, nothing shows.
    main_ = MakeWindow("qel-hostsim");
    if (main_ == nullptr) return false;
    if (options_.answerFromSecond && (second_ = MakeWindow("qel-hostsim second")) == nullptr)
      return false;
    if (!options_.spoof.empty() && (spoofer_ = MakeWindow("qel-hostsim spoofer")) == nullptr)
      return false;
    if (behaviour_.Script().holdDevice) {
      HMODULE dll = LoadLibraryW(L"FTD2XX.DLL");
      open_ = Proc<FtOpenEx>(dll, "FT_OpenEx");
      close_ = Proc<FtClose>(dll, "FT_Close");
      if (open_ == nullptr || close_ == nullptr) {
        std::fprintf(stderr, "qel-hostsim: FTD2XX.DLL not found; --hold-device unavailable\n");
        return false;
      }
      TryOpen();
      if (device_ == nullptr) SetTimer(main_, kRetryTimer, 100, nullptr);
    }
    if (options_.timeoutMs > 0)
      SetTimer(main_, kTimeoutTimer, static_cast<UINT>(options_.timeoutMs), nullptr);
    std::printf("READY %s\n", Hex(reinterpret_cast<std::uintptr_t>(main_)).c_str());
    if (second_ != nullptr)
      std::printf("SECOND %s\n", Hex(reinterpret_cast<std::uintptr_t>(second_)).c_str());
    std::fflush(stdout);
    return true;
  }

 private:
  HWND MakeWindow(const char* title) {
    HWND w = CreateWindowExA(0, "QelHostSim", title, WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                             GetModuleHandleA(nullptr), this);
    if (w == nullptr) std::fprintf(stderr, "qel-hostsim: cannot make a window\n");
    return w;
  }

  static LRESULT CALLBACK WndProc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam) {
    // The object pointer given to CreateWindowExA arrives here; messages sent earlier find no
    // pointer and get the default handling. This message must go on to DefWindowProcA too, as
    // answering it with 0 would make the window's creation fail.
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTA*>(lParam);
      SetWindowLongPtrA(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<HostSim*>(GetWindowLongPtrA(w, GWLP_USERDATA));
    if (self != nullptr) {
      if (std::optional<LRESULT> r = self->Handle(w, msg, wParam, lParam)) return *r;
    }
    return DefWindowProcA(w, msg, wParam, lParam);
  }

  // An empty result means "not ours" and sends the message to DefWindowProcA.
  std::optional<LRESULT> Handle(HWND w, UINT msg, WPARAM wParam, LPARAM lParam) {
    // The second and third windows are top-level and hear a broadcast as well; without the test
    // for main_, one request could be logged, counted and answered up to three times. request_ is
    // known only at run time, so it cannot be a case label below.
    if (msg == request_ && w == main_) {
      OnRequest(wParam, lParam);
      return 0;
    }
    switch (msg) {
      case WM_COPYDATA:
        return OnCopyData(w, wParam, reinterpret_cast<const COPYDATASTRUCT*>(lParam));
      case kSendReply:
        SendReply(w, reinterpret_cast<HWND>(wParam), /*wait=*/false);
        return 0;
      case WM_TIMER:
        OnTimer(wParam);
        return 0;
      default:
        return std::nullopt;
    }
  }

  void OnRequest(WPARAM wParam, LPARAM lParam) {
    log_.Request(std::nullopt, Hex(wParam), lParam);
    answers_ = behaviour_.AnswersTo(wParam != 0 ? Hex(wParam) : std::string());
    if (answers_ > 0) {
      loader_ = reinterpret_cast<HWND>(wParam);
      if (const int after = behaviour_.Script().answerAfterMs; after > 0) {
        SetTimer(main_, kAnswerTimer, static_cast<UINT>(after), nullptr);
      } else {
        SendAnswers();
      }
    }
    Count();
  }

  void SendAnswers() {
    HWND from = second_ != nullptr ? second_ : main_;
    for (int i = 0; i < answers_; ++i) {
      // Posted, as the loader hears it only among the messages taken from its queue.
      PostMessageA(loader_, answer_, reinterpret_cast<WPARAM>(from), 0);
      log_.Event("sent",
                 "\"name\":\"WM_QEL_Answer\",\"to\":" +
                     JsonString(Hex(reinterpret_cast<std::uintptr_t>(loader_))) +
                     ",\"wParam\":" + JsonString(Hex(reinterpret_cast<std::uintptr_t>(from))));
    }
  }

  LRESULT OnCopyData(HWND w, WPARAM wParam, const COPYDATASTRUCT* block) {
    std::string text;
    DWORD cbData = 0;
    ULONG_PTR dwData = 0;
    if (block != nullptr) {
      cbData = block->cbData;
      dwData = block->dwData;
      if (block->lpData != nullptr) {
        const char* p = static_cast<const char*>(block->lpData);
        text.assign(p, strnlen(p, cbData));
      }
    }
    log_.CopyData(Hex(wParam), Hex(reinterpret_cast<std::uintptr_t>(w)), Hex(wParam), text, cbData,
                  dwData);

    const qel::host::CopyDataSteps steps = behaviour_.OnCopyData(text);
    if (steps.stallMs) {
      log_.Stall(*steps.stallMs);
      Sleep(static_cast<DWORD>(*steps.stallMs));
    }
    if (steps.device == qel::host::DeviceStep::Release) ReleaseDevice();
    if (steps.device == qel::host::DeviceStep::TakeBack) TakeDeviceBack();
    if (steps.reply) {
      reply_ = *steps.reply;
      HWND to = reinterpret_cast<HWND>(wParam);
      if (steps.replyInside) {
        // Against the advice: a blocking send back into the loader from inside our handler.
        SendReply(w, to, /*wait=*/true);
      } else {
        PostMessageA(w, kSendReply, wParam, 0);
      }
    }
    Count();
    return 0;
  }

  // True when the receiver handled the message within 5000 ms; its own result is ignored. The
  // length leaves out the terminator, 8 for "04AF0207". While waiting, SMTO_NORMAL lets this
  // thread take messages sent to it, so a handler can be entered again before this returns.
  static bool SendText(HWND from, HWND to, const std::string& text) {
    COPYDATASTRUCT block{};
    block.dwData = 0;
    block.cbData = static_cast<DWORD>(text.size());
    block.lpData = const_cast<char*>(text.data());
    DWORD_PTR result = 0;
    return SendMessageTimeoutA(to, WM_COPYDATA, reinterpret_cast<WPARAM>(from),
                               reinterpret_cast<LPARAM>(&block), SMTO_NORMAL, 5000, &result) != 0;
  }

  void SendReply(HWND from, HWND to, bool wait) {
    const std::string toText = Hex(reinterpret_cast<std::uintptr_t>(to));
    log_.SentText(toText, reply_, wait ? ",\"inside\":true" : "");
    if (!SendText(from, to, reply_))
      std::fprintf(stderr, "qel-hostsim: reply failed (%lu)\n", GetLastError());
    if (spoofer_ != nullptr) {
      log_.SentText(toText, options_.spoof, ",\"spoof\":true");
      SendText(spoofer_, to, options_.spoof);
    }
  }

  void OnTimer(WPARAM id) {
    switch (id) {
      case kAnswerTimer:
        // Windows timers repeat until killed, so without this the answers would go out again every
        // answerAfterMs.
        KillTimer(main_, kAnswerTimer);
        SendAnswers();
        break;
      case kRetryTimer:
        TryOpen();
        break;
      case kQuitTimer:
      case kTimeoutTimer:
        PostQuitMessage(0);
        break;
      default:
        break;
    }
  }

  void TryOpen() {
    if (device_ != nullptr || open_ == nullptr) return;
    void* h = nullptr;
    if (open_(const_cast<char*>(kDeviceDescription), kOpenByDescription, &h) == 0 && h) {
      device_ = h;
      KillTimer(main_, kRetryTimer);
      log_.Event("device_held");
    }
  }

  void ReleaseDevice() {
    KillTimer(main_, kRetryTimer);
    CloseDevice();
  }

  void TakeDeviceBack() {
    TryOpen();
    if (device_ == nullptr) SetTimer(main_, kRetryTimer, 100, nullptr);
  }

  void CloseDevice() {
    if (device_ == nullptr) return;
    close_(device_);
    device_ = nullptr;
    log_.Event("device_released");
  }

  void Count() {
    // 200 ms later, so our own sends go out first.
    if (behaviour_.Received()) SetTimer(main_, kQuitTimer, 200, nullptr);
  }

  Options options_;
  qel::host::HostBehaviour behaviour_;
  UINT request_ = 0;
  UINT answer_ = 0;
  HWND main_ = nullptr;
  HWND second_ = nullptr;
  HWND spoofer_ = nullptr;
  HWND loader_ = nullptr;
  HostLog log_;
  FtOpenEx open_ = nullptr;
  FtClose close_ = nullptr;
  void* device_ = nullptr;
  int answers_ = 0;    // to the last broadcast
  std::string reply_;  // the reply being sent
};

// The whole text must be a number from 0 up to the int maximum: "12x", an empty text, "-5" and
// "99999999999" all fail. After "-5" *out already holds -5, so a caller must not use it on false.
bool ParseNumber(std::string_view text, int* out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size() && *out >= 0;
}

DWORD gMainThread = 0;

// Windows calls this on a thread of its own, where PostQuitMessage would reach the wrong queue, so
// WM_QUIT is posted to the main thread by id. TRUE keeps the default handler from ending the
// process on Ctrl+C, which lets main return and the destructor release the device.
BOOL WINAPI OnCtrl(DWORD) {
  PostThreadMessageA(gMainThread, WM_QUIT, 0, 0);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  qel::host::HostScript& script = o.script;
  using Flag = std::function<void()>;
  using Valued = std::function<bool(std::string_view)>;
  auto number = [](int* field) {
    return [field](std::string_view v) { return ParseNumber(v, field); };
  };
  const std::map<std::string_view, Flag> flags = {
      {"--never-answer", [&] { script.answerBroadcast = false; }},
      {"--answer-twice", [&] { script.answers = 2; }},
      {"--answer-from-second-connection", [&] { o.answerFromSecond = true; }},
      {"--malformed", [&] { script.reply = "04AFZZ07"; }},
      {"--never-reply", [&] { script.reply.reset(); }},
      {"--reply-inside-handler", [&] { script.replyInsideHandler = true; }},
      {"--hold-device", [&] { script.holdDevice = true; }},
      {"--stall", [&] { script.stall = true; }},
  };
  const std::map<std::string_view, Valued> valued = {
      {"--answer-after-ms", number(&script.answerAfterMs)},
      {"--reply",
       [&](std::string_view v) {
         script.reply = std::string(v);
         return true;
       }},
      {"--spoof",
       [&](std::string_view v) {
         o.spoof = v;
         return !v.empty();
       }},
      {"--stall-on",
       [&](std::string_view v) {
         script.stall = true;
         script.stallOn = v;
         return true;
       }},
      {"--stall-ms",
       [&](std::string_view v) {
         script.stall = true;
         return ParseNumber(v, &script.stallMs);
       }},
      {"--log",
       [&](std::string_view v) {
         o.logFile = v;
         return !v.empty();
       }},
      {"--exit-after", number(&script.exitAfter)},
      {"--timeout-ms", number(&o.timeoutMs)},
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (auto it = flags.find(arg); it != flags.end()) {
      it->second();
      continue;
    }
    auto it = valued.find(arg);
    if (it == valued.end()) {
      std::fprintf(stderr, "qel-hostsim: unknown option %s (see --help)\n", argv[i]);
      return 2;
    }
    if (i + 1 >= argc || !it->second(argv[i + 1])) {
      std::fprintf(stderr, "qel-hostsim: %s needs a valid value\n", argv[i]);
      return 2;
    }
    ++i;
  }

  gMainThread = GetCurrentThreadId();
  SetConsoleCtrlHandler(OnCtrl, TRUE);
  HostSim sim(o);
  if (!sim.Start()) return 1;
  MSG msg;
  qel::ui::MessageReadFailure readFailure("qel-hostsim");
  for (;;) {
    const BOOL got = GetMessageA(&msg, nullptr, 0, 0);
    if (got == 0) break;  // our own quit: --exit-after, --timeout-ms, Ctrl+C
    if (got < 0) {
      readFailure.Handle("GetMessageA", got);
      continue;
    }
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  return 0;
}

#include "flash/program.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "app/Bootloader.h"
#include "app/layout.h"
#include "d2xx/backend.h"
#include "d2xx/d2xx.h"
#include "flash/cli.h"
#include "flash/output.h"
#include "flash/session.h"
#include "host/reply.h"
#include "link/USBTread.h"

namespace qel::flash {

namespace {

using Clock = std::chrono::steady_clock;

// --no-host, or a platform without host messages: the broadcast reaches nobody.
class NoHost final : public host::Transport {
 public:
  bool RegMsg() override { return false; }
  host::Handle Self() const override { return {}; }
  void SetEvents(host::Events) override {}
  void Broadcast() override {}
  host::SendStatus SendCopyData(const host::Handle&, std::uint32_t, std::span<const std::uint8_t>,
                                std::chrono::milliseconds) override {
    return host::SendStatus::NoReceiver;
  }
};

std::unique_ptr<host::Transport> MakeTransport(const Options& o, Platform& p,
                                               ui::ConsoleToolkit& tk) {
  if (o.noHost || !p.transport) return std::make_unique<NoHost>();
  auto t = p.transport([&tk](std::function<void()> fn) { tk.Post(std::move(fn)); });
  if (!t) return std::make_unique<NoHost>();
  // Without a session bus the run goes on: nobody hears the broadcast, and the link opens
  // the device itself.
  t->RegMsg();
  return t;
}

// Calls fn on interrupts while it lives.
class InterruptScope {
 public:
  InterruptScope(Platform& p, std::function<void()> fn) : p_(p) {
    if (p_.onInterrupt) p_.onInterrupt(std::move(fn));
  }
  ~InterruptScope() {
    if (p_.onInterrupt) p_.onInterrupt({});
  }
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  Platform& p_;
};

std::string CommandName(Command c) {
  return c == Command::Load ? "load" : c == Command::Info ? "info" : "list";
}

int RunList(const Options& o) {
  Printer out(o.json, false);
  const auto devices = OurDevices(d2xx::ListDeviceInfo());
  out.List(devices);
  return devices.empty() ? kExitNoDevice : kExitOk;
}

// One device: the window's workflow through the console toolkit.
int RunOne(const Options& o, Platform& p, std::optional<LogFile>& log) {
  Printer out(o.json, p.stderrIsTerminal);
  // Without --serial the window takes the first free device it finds; the same one is chosen
  // here by name, so the record can say which it was.
  std::string serial = o.serial;
  if (serial.empty()) {
    for (const auto& d : OurDevices(d2xx::ListDeviceInfo())) {
      if (d.state == d2xx::DeviceInfo::State::Free) {
        serial = d.serial;
        break;
      }
    }
  }

  ui::ConsoleToolkit tk(p.resources);
  tk.SetPump(p.pump);
  std::unique_ptr<host::Transport> transport = MakeTransport(o, p, tk);
  tk.SetTitle(app::kApplicationTitle);
  Session session(tk, o.command, out);
  session.Attach();
  {
    InterruptScope interrupts(p, [&session] { session.Interrupt(); });
    app::TForm1 form(tk, *transport, [serial](link::ReplyNotify notify) {
      return std::make_unique<link::USBThread>(std::move(notify), link::kDeviceDescription, serial);
    });
    if (!form.Create()) {
      out.Note("the embedded firmware image cannot be used");
      return kExitFailed;
    }
    tk.Run();
    form.EndLink();
  }
  RunRecord r{CommandName(o.command), serial, session.Finish(), 0};
  if (r.outcome.result == Result::NoDevice) {
    const std::string why = WhyNoDevice(OurDevices(d2xx::ListDeviceInfo()), o.serial);
    if (!why.empty()) {
      out.Note(why);
      r.outcome.detail = why;
    }
  }
  r.exit = ExitStatus(r.outcome.result, r.outcome.interrupted);
  out.Result(r);
  if (log && !log->Append(r)) out.Note("the log line could not be written");
  return r.exit;
}

// The host, asked once for a whole --all run, as the window asks it for one load.
class HostForAll {
 public:
  HostForAll(const Options& o, Platform& p, ui::ConsoleToolkit& tk)
      : tk_(tk), transport_(MakeTransport(o, p, tk)) {}

  // Broadcast, then the window's 500 ms for an answer; a host that answers is asked to hand
  // the device over, and given the window's 2000 ms to do so.
  void HandOver(Printer& out) {
    host::Events events;
    events.answer = [this](const host::Handle& sender, const std::string&, std::int32_t) {
      if (!app::TakesHostAnswer(host_, sender)) return;
      host_ = sender;
      Send(host::kQueryText, 2);
    };
    transport_->SetEvents(std::move(events));
    transport_->Broadcast();
    const auto end = Clock::now() + std::chrono::milliseconds(app::kTimer1IntervalMs);
    while (Clock::now() < end) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      tk_.WaitMessage(static_cast<unsigned>(std::max<long long>(left.count(), 1)));
    }
    if (host_.empty()) return;
    out.Note("the host application hands the devices over");
    Send(host::kReleaseText, 3);
    tk_.Sleep(app::kHandOverPauseMs);
  }

  void HandBack() { Send(host::kTakeBackText, 3); }

 private:
  void Send(const char* text, int pairs) {
    app::SendToHost(*transport_, tk_, host_, text, pairs, sendBudget_);
  }

  ui::ConsoleToolkit& tk_;
  std::unique_ptr<host::Transport> transport_;
  host::Handle host_;
  std::chrono::milliseconds sendBudget_ = app::kHostSendTotalBound;
};

// Every attached device at once, one child process each; then the table.
int RunAll(const Options& o, Platform& p) {
  Printer out(o.json, p.stderrIsTerminal);
  if (!p.runChildren) {
    out.Note("load --all is not available on this platform");
    return kExitFailed;
  }
  const auto devices = OurDevices(d2xx::ListDeviceInfo());
  std::vector<std::string> serials;
  for (const auto& d : devices) {
    if (d.serial.empty()) {
      out.Note("device at " + d.location + " has no serial and is left out");
    } else {
      serials.push_back(d.serial);
    }
  }
  if (serials.empty()) {
    out.Note(WhyNoDevice(devices, {}));
    if (o.json) {
      out.JsonLine(
          nlohmann::json{{"event", "summary"}, {"devices", 0}, {"exit", kExitNoDevice}}.dump());
    }
    return kExitNoDevice;
  }

  ui::ConsoleToolkit tk(p.resources);
  tk.SetPump(p.pump);
  HostForAll host(o, p, tk);
  std::atomic<bool> interrupted{false};
  std::optional<InterruptScope> interrupts;
  interrupts.emplace(p, [&] {
    interrupted = true;
    if (p.interruptChildren) p.interruptChildren();
  });
  host.HandOver(out);

  std::vector<std::vector<std::string>> args;
  for (const auto& s : serials) {
    std::vector<std::string> a{"load", "--serial", s, "--json", "--no-host"};
    if (!o.logFile.empty()) {
      a.push_back("--log");
      a.push_back(o.logFile);
    }
    args.push_back(std::move(a));
  }

  struct Row {
    std::string result = "failed";
    std::string oldVersion, newVersion;
    double seconds = 0;
    int percent = 0;
    TenthSteps tenths{0};  // 0 % is not told for each device
  };
  std::vector<Row> rows(serials.size());
  const auto start = Clock::now();
  const auto drawLine = [&] {
    std::string line = "\r";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i) line += " | ";
      line += serials[i] + " " + std::to_string(rows[i].percent) + "%";
    }
    line += "  " + Seconds(std::chrono::duration<double>(Clock::now() - start).count());
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  };
  const std::vector<int> exits = p.runChildren(args, [&](std::size_t i, std::string_view text) {
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object()) return;
    const std::string event = j.value("event", "");
    Row& row = rows[i];
    if (event == "result") {
      row.result = j.value("result", "failed");
      row.oldVersion = j.value("old_version", "");
      row.newVersion = j.value("new_version", "");
      row.seconds = j.value("seconds", 0.0);
    } else if (event == "progress") {
      row.percent = j.value("percent", 0);
    }
    if (o.json) {
      j["serial"] = serials[i];
      out.JsonLine(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      return;
    }
    if (event == "progress") {
      if (p.stderrIsTerminal) {
        drawLine();
      } else if (const std::optional<int> step = row.tenths.Reached(row.percent)) {
        std::fprintf(stderr, "%s: %d%%\n", serials[i].c_str(), *step);
      }
    } else if (event == "status" || event == "box") {
      if (p.stderrIsTerminal) std::fputc('\n', stderr);
      std::fprintf(stderr, "%s: %s\n", serials[i].c_str(), j.value("text", "").c_str());
    }
  });
  if (p.stderrIsTerminal && !o.json) std::fputc('\n', stderr);
  host.HandBack();
  interrupts.reset();

  int status = kExitOk;
  for (int e : exits) {
    if (e != kExitOk && status == kExitOk) status = e;
  }
  if (interrupted) status = kExitInterrupted;
  if (o.json) {
    out.JsonLine(nlohmann::json{
        {"event", "summary"},
        {"devices", serials.size()},
        {"loaded", std::count(exits.begin(), exits.end(), kExitOk)},
        {"seconds", std::chrono::duration<double>(Clock::now() - start).count()},
        {"exit",
         status}}.dump());
    return status;
  }
  char line[256];
  std::snprintf(line, sizeof line, "%-16s %-20s %-6s %-6s %8s %4s", "SERIAL", "RESULT", "OLD",
                "NEW", "TIME", "EXIT");
  out.Answer(line);
  for (std::size_t i = 0; i < serials.size(); ++i) {
    std::snprintf(line, sizeof line, "%-16s %-20s %-6s %-6s %8s %4d", serials[i].c_str(),
                  rows[i].result.c_str(),
                  rows[i].oldVersion.empty() ? "-" : rows[i].oldVersion.c_str(),
                  rows[i].newVersion.empty() ? "-" : rows[i].newVersion.c_str(),
                  Seconds(rows[i].seconds).c_str(), exits[i]);
    out.Answer(line);
  }
  return status;
}

}  // namespace

int Main(std::span<const std::string_view> args, Platform& platform) {
  const Parsed parsed = ParseArgs(args);
  if (!parsed.options) {
    std::fprintf(stderr, "qel-flash: %s (see qel-flash --help)\n", parsed.error.c_str());
    return kExitUsage;
  }
  const Options& o = *parsed.options;
  switch (o.command) {
    case Command::Help:
      std::fputs(HelpText().c_str(), stdout);
      return kExitOk;
    case Command::Version:
      std::fputs(VersionLine().c_str(), stdout);
      return kExitOk;
    case Command::List:
      return RunList(o);
    case Command::Info:
    case Command::Load:
      break;
  }
  // Refused before any device is touched.
  std::optional<LogFile> log;
  if (!o.logFile.empty()) {
    std::string error;
    if (auto opened = LogFile::Open(o.logFile, &error)) {
      log.emplace(std::move(*opened));
    } else {
      std::fprintf(stderr, "qel-flash: %s\n", error.c_str());
      return kExitFailed;
    }
  }
  if (o.all) {
    log.reset();  // each device's run appends its own line
    return RunAll(o, platform);
  }
  return RunOne(o, platform, log);
}

}  // namespace qel::flash

// One device's run of the window's workflow through the console toolkit: the session watches
// what the workflow shows, presses "Загрузка" or "Отмена" itself when the workflow offers
// them, and closes the window once the command is done, as an operator would. What it sees
// goes to a Report; how the run ended is its Outcome.
//
// Everything on the window thread, except Interrupt.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "flash/cli.h"
#include "ui/console_toolkit.h"

namespace qel::flash {

// What a run tells as it goes.
class Report {
 public:
  virtual ~Report() = default;
  // The status line's new text.
  virtual void Status(std::string_view text) = 0;
  // A message box (confirmed at once); waited is false once the window is closing.
  virtual void Box(std::string_view text, bool waited) = 0;
  // The start is done: the device's version and the image's.
  virtual void Ready(std::string_view current, std::string_view image) = 0;
  // done of blocks written, seconds since "Загрузка".
  virtual void Progress(int done, int blocks, double seconds) = 0;
  // Human text only (what the program does and why).
  virtual void Note(std::string_view text) = 0;
};

struct Outcome {
  Result result = Result::Failed;
  bool interrupted = false;
  std::string oldVersion;  // the device's version at the start, when it was read
  std::string newVersion;  // after a load, as read back
  double seconds = 0;      // the whole run, start to the closing steps' end
  std::string detail;      // Failed: why
};

// How long the session waits for the start to offer a command; the window would wait for
// its operator (a host that answered but never told the version).
inline constexpr std::chrono::milliseconds kReadyBound{15000};

class Session {
 public:
  Session(ui::ConsoleToolkit& toolkit, Command command, Report& report);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Hooks the toolkit's events and arms the start's bound. Before the workflow's Create.
  void Attach();
  // Any thread: the close box, as Ctrl+C asks for it. A load in progress runs on to its end.
  void Interrupt();
  // After the message loop has ended.
  Outcome Finish();

 private:
  void OnText(std::string_view control, std::string_view text);
  void OnVisible(std::string_view control, bool visible);
  void OnProgress(int position, int min, int max);
  void OnBox(std::string_view text, bool waited);
  void OnReady();
  void OnInterrupt();
  void Close();
  double Since(std::chrono::steady_clock::time_point t) const;

  ui::ConsoleToolkit& tk_;
  const Command command_;
  Report& report_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point pressed_{};
  ui::Timer* readyBound_ = nullptr;

  bool readySeen_ = false;
  bool loading_ = false;
  bool loadDone_ = false;
  std::optional<Result> startFailure_;  // the link start's own verdict
  bool writeFailed_ = false;
  std::string oldVersion_;
  std::string detail_;
  std::optional<Outcome> outcome_;
  int interruptsSeen_ = 0;  // window thread
  std::atomic<int> interrupts_{0};
};

}  // namespace qel::flash

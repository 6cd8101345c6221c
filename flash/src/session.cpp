#include "flash/session.h"

#include "app/layout.h"
#include "app/texts.h"
#include "firmware/firmware.h"
#include "protocol/protocol.h"

namespace qel::flash {

namespace {

constexpr std::string_view kCurrentVersion = "Label5";
constexpr std::string_view kStatus = "Label8";
constexpr std::string_view kLoadButton = "Button1";
constexpr std::string_view kCancelButton = "Button2";

}  // namespace

Session::Session(ui::ConsoleToolkit& toolkit, Command command, Report& report)
    : tk_(toolkit), command_(command), report_(report) {}

void Session::Attach() {
  ui::ConsoleEvents events;
  events.text = [this](std::string_view control, std::string_view text) { OnText(control, text); };
  events.visible = [this](std::string_view control, bool visible) { OnVisible(control, visible); };
  events.progress = [this](std::string_view, int position, int min, int max) {
    OnProgress(position, min, max);
  };
  events.box = [this](std::string_view text, ui::BoxIcon, bool waited) { OnBox(text, waited); };
  tk_.SetEvents(std::move(events));
  readyBound_ = &tk_.CreateTimer("ReadyBound", static_cast<unsigned>(kReadyBound.count()));
  readyBound_->OnTimer([this] {
    readyBound_->SetEnabled(false);
    if (readySeen_ || startFailure_) return;
    detail_ = "the host application answered but did not tell the device's version";
    report_.Note(detail_);
    Close();
  });
  readyBound_->SetEnabled(true);
}

void Session::OnText(std::string_view control, std::string_view text) {
  if (control == kCurrentVersion && !loading_) oldVersion_ = text;
  if (control != kStatus) return;
  report_.Status(text);
  // The link start's verdict; on the host road the load goes on after it.
  if (text == app::kNoDevice || text == app::kNoLink) {
    if (!startFailure_) startFailure_ = text == app::kNoDevice ? Result::NoDevice : Result::NoLink;
    // As the operator: nothing left to do but cancel (the load button stays hidden).
    if (!loading_) tk_.Post([this] { Close(); });
  }
}

void Session::OnVisible(std::string_view control, bool visible) {
  // The load button appears when the start is done (the link read the version, or the host
  // told it); it may appear again later, from a late host reply.
  if (control == kLoadButton && visible && !readySeen_ && !loading_) {
    readySeen_ = true;
    readyBound_->SetEnabled(false);
    // Pressed from the loop, once the handler that showed it has returned.
    tk_.Post([this] { OnReady(); });
  }
}

void Session::OnProgress(int position, int min, int max) {
  report_.Progress(position - min + 1, max - min + 1, Since(pressed_));
}

void Session::OnBox(std::string_view text, bool waited) {
  if (text == app::kErrorWrite) writeFailed_ = true;
  report_.Box(text, waited);
}

void Session::OnReady() {
  const std::string image =
      protocol::VersionText(firmware::LoadVersionMajor, firmware::LoadVersionMinor);
  report_.Ready(oldVersion_, image);
  if (interrupts_.load() > 0) return;  // the close is on its way
  if (command_ != Command::Load) {
    tk_.Click(kCancelButton);
    return;
  }
  loading_ = true;
  startFailure_.reset();  // the load's own start (host road) is judged afresh
  pressed_ = std::chrono::steady_clock::now();
  // Returns when the load procedure has ended, however it ended.
  if (!tk_.Click(kLoadButton)) {
    loading_ = false;
    detail_ = "the load button could not be pressed";
    Close();
    return;
  }
  loading_ = false;
  loadDone_ = true;
  // The window stays open after a failed load, and closes itself 2 s after a good one: the
  // operator closes it now in either case.
  Close();
}

void Session::Interrupt() {
  interrupts_.fetch_add(1);
  tk_.Post([this] { OnInterrupt(); });
}

void Session::OnInterrupt() {
  ++interruptsSeen_;
  if (interruptsSeen_ == 1) {
    report_.Note(loading_ ? "interrupted: the load runs on to its end, then the closing steps"
                          : "interrupted: the closing steps run, then the program ends");
    Close();
  } else if (loading_) {
    report_.Note(
        "the load is still running and runs on to its end: the device is never left "
        "half-written");
  }
}

void Session::Close() {
  if (!tk_.Closed()) tk_.CloseBox();
}

double Session::Since(std::chrono::steady_clock::time_point t) const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

Outcome Session::Finish() {
  Outcome o;
  o.interrupted = interrupts_.load() > 0;
  o.oldVersion = oldVersion_;
  o.seconds = Since(start_);
  const std::string status = tk_.GetLabel(kStatus).Text();
  if (startFailure_) {
    o.result = *startFailure_;
  } else if (!readySeen_) {
    o.result = Result::Failed;
    o.detail = detail_.empty() ? "ended before the device was ready" : detail_;
  } else if (command_ != Command::Load) {
    o.result = Result::Shown;
  } else if (!loadDone_) {
    o.result = Result::Failed;
    o.detail = detail_.empty() ? "ended before the load began" : detail_;
  } else if (writeFailed_) {
    o.result = Result::WriteFailed;
  } else if (status == app::kCrcError) {
    o.result = Result::CheckMismatch;
  } else if (status == app::kNoLinkAfter) {
    o.result = Result::NoLinkAfter;
  } else if (status == app::kLoadDone) {
    o.result = Result::Loaded;
    o.newVersion = tk_.GetLabel(kCurrentVersion).Text();
  } else {
    o.result = Result::Failed;
    o.detail = "the load ended without a verdict (status \"" + status + "\")";
  }
  return o;
}

}  // namespace qel::flash

/*
 * Plays a device and the link to it as events on a virtual clock, with no thread or socket. A
 * placed request waits for its take event, goes to the device, which picks the answer from its
 * rows or its bootloader model, and comes back as timed line bytes that the decoder turns into a
 * reply. Device and link point at each other: the device lists the started links, and at most one
 * of them holds it open. Closing cancels the link's timed work but keeps a request not yet taken
 * for the next open.
 */
#include "scripted_link.h"

#include <algorithm>
#include <optional>
#include <string>

namespace qel::support {

Answer Own(int afterMs) {
  return {Answer::Kind::kOwn, {}, afterMs};
}
Answer Reply(Bytes payload, int afterMs) {
  return {Answer::Kind::kReply, std::move(payload), afterMs};
}
Answer Nothing() {
  return {Answer::Kind::kNothing, {}};
}
Answer Line(Bytes bytes, int afterMs) {
  return {Answer::Kind::kLine, std::move(bytes), afterMs};
}
// A negative replugAfterMs leaves the device away until SetPlugged(true).
Answer Unplug(int replugAfterMs) {
  return {Answer::Kind::kUnplug, {}, -1, replugAfterMs};
}

// ---- the device ----------------------------------------------------------------------

ScriptedDevice::ScriptedDevice(ui::VirtualClock& clock, std::uint8_t major, std::uint8_t minor)
    : clock_(clock), boot_(major, minor) {}

ScriptedDevice::~ScriptedDevice() {
  if (replug_) clock_.Cancel(replug_);
}

void ScriptedDevice::SetPlugged(bool plugged) {
  // Cancelled even when the state stays the same, so an earlier timed replug cannot undo this
  // call.
  if (replug_) clock_.Cancel(std::exchange(replug_, 0));
  if (plugged_ == plugged) return;
  plugged_ = plugged;
  if (!plugged) {
    if (link_) link_->Close();
    link_ = nullptr;
    return;
  }
  // Each searching link finds it again.
  for (ScriptedLink* l : links_) l->ScheduleOpen(timing.openMs);
}

void ScriptedDevice::Send(Bytes bytes) {
  if (link_) link_->Queue(std::move(bytes), 0);
}

void ScriptedDevice::SetRows(std::vector<Row> rows) {
  rows_ = std::move(rows);
  // The counts restart here, so a row's nth is counted from this call on.
  rowSeen_.assign(rows_.size(), 0);
}

void ScriptedDevice::SetLineQuiet(bool quiet) {
  lineQuiet_ = quiet;
  // Requests held back while the line was not quiet have no event of their own; this gives them
  // one.
  if (quiet && link_) link_->ScheduleTake();
}

link::LinkFactory ScriptedDevice::Factory() {
  return [this](link::ReplyNotify notify) -> std::unique_ptr<link::Link> {
    ++linksMade_;
    return std::make_unique<ScriptedLink>(*this, std::move(notify));
  };
}

std::vector<std::string> ScriptedDevice::RequestNames() const {
  std::vector<std::string> names;
  for (const Received& r : requests_) names.push_back(r.name);
  return names;
}

std::vector<Received> ScriptedDevice::RequestsNamed(const std::string& name) const {
  std::vector<Received> out;
  for (const Received& r : requests_)
    if (r.name == name) out.push_back(r);
  return out;
}

void ScriptedDevice::Attach(ScriptedLink* link) {
  links_.push_back(link);
}

// Only the holder's leaving frees the device. When several links wait for it, the first open event
// to run gets it and the others find it held.
void ScriptedDevice::Detach(ScriptedLink* link) {
  std::erase(links_, link);
  if (link_ != link) return;
  link_ = nullptr;
  // Freed: a link still searching opens it.
  if (plugged_)
    for (ScriptedLink* l : links_) l->ScheduleOpen(timing.openMs);
}

// Decides what one request gets: the first row that matches by name and count wins, else the
// bootloader's own reply. With rows ("read-version", nth 2) and ("", nth 0), the first version
// read goes to the second row and the next one to the first row.
Answer ScriptedDevice::Receive(const Bytes& payload) {
  // The name as the device model gives it. The bootloader acts unless a row pulls the plug:
  // only while one might does a throw-away copy of it (its whole memory) learn the name first.
  const bool mayUnplug = std::ranges::any_of(
      rows_, [](const Row& row) { return row.answer.kind == Answer::Kind::kUnplug; });
  std::optional<sim::Outcome> done;
  std::string name;
  if (mayUnplug) {
    sim::Bootloader probe = boot_;
    name = probe.Handle(payload, faults_).name;
  } else {
    done = boot_.Handle(payload, faults_);
    name = done->name;
  }
  Answer answer = Own();
  bool decided = false;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const Row& row = rows_[i];
    if (!row.request.empty() && row.request != name) continue;
    // Every row counts its requests, whether or not an earlier row decided this one.
    const int seen = ++rowSeen_[i];
    if (decided || (row.nth != 0 && row.nth != seen)) continue;
    answer = row.answer;
    decided = true;
  }
  requests_.push_back({clock_.Now(), payload, std::move(name)});
  if (answer.kind == Answer::Kind::kUnplug) {
    // This closes the link that is still inside Take, which then returns without queueing a line.
    // The real bootloader has not handled the request, so its memory and stamp stay as they were.
    SetPlugged(false);
    if (answer.replugAfterMs >= 0) {
      replug_ = clock_.After(static_cast<unsigned>(answer.replugAfterMs), [this] {
        // Zeroed first, so that SetPlugged does not cancel the event now running.
        replug_ = 0;
        SetPlugged(true);
      });
    }
  } else {
    // A scripted reply, raw line or silence replaces only the answer: the bootloader still carries
    // out the request, so a block write is stored even when its reply is withheld.
    if (!done) done = boot_.Handle(payload, faults_);
    if (answer.kind == Answer::Kind::kOwn) {
      if (done->reply) {
        answer.kind = Answer::Kind::kReply;
        answer.bytes = *done->reply;
      } else {
        answer.kind = Answer::Kind::kNothing;
      }
    }
  }
  if (answer.afterMs < 0) answer.afterMs = static_cast<int>(timing.replyMs);
  if (onRequest_) onRequest_(requests_.size());
  return answer;
}

// ---- the link ------------------------------------------------------------------------

ScriptedLink::ScriptedLink(ScriptedDevice& device, link::ReplyNotify notify)
    : device_(device), clock_(device.clock_), notify_(std::move(notify)) {}

// Pending events capture this link, so they must be cancelled before it goes.
ScriptedLink::~ScriptedLink() {
  Stop();
}

void ScriptedLink::Start() {
  if (started_) return;
  started_ = true;
  device_.Attach(this);
  ScheduleOpen(device_.timing.openMs);
}

// Leaves txRequest_ raised. Since started_ stays set too, a stopped link cannot be started again.
void ScriptedLink::Stop() {
  if (!started_ || stopped_) return;
  stopped_ = true;
  // A request not yet taken is never written; the one taken already was.
  CancelAll();
  if (openEvent_) clock_.Cancel(std::exchange(openEvent_, 0));
  open_ = false;
  device_.Detach(this);
}

void ScriptedLink::ScheduleOpen(unsigned ms) {
  // One open event at a time: a second call while one is pending keeps the earlier time.
  if (stopped_ || open_ || openEvent_) return;
  openEvent_ = clock_.After(ms, [this] {
    openEvent_ = 0;
    Open();
  });
}

void ScriptedLink::Open() {
  // Absent, or held by another link: it is opened when it comes back or is freed.
  if (!device_.plugged_ || (device_.link_ && device_.link_ != this)) return;
  device_.link_ = this;
  open_ = true;
  decoder_.Reset();
  ScheduleTake();
}

// Schedules no new open: after a bad frame the caller does that, after an unplug the next plug
// does. txRequest_ and pending_ are left alone, so a waiting request is written once the link is
// open again.
void ScriptedLink::Close() {
  open_ = false;
  // The next open purges the queues, as the link thread's reset does.
  rxQueue_.clear();
  pausedUntil_ = 0;
  CancelAll();
  if (device_.link_ == this) device_.link_ = nullptr;
}

void ScriptedLink::CancelAll() {
  if (takeEvent_) clock_.Cancel(std::exchange(takeEvent_, 0));
  if (pumpEvent_) clock_.Cancel(std::exchange(pumpEvent_, 0));
  for (const auto& [key, id] : lineEvents_) clock_.Cancel(id);
  lineEvents_.clear();
}

void ScriptedLink::PlaceRequest(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return;
  const std::size_t n = std::min(payload.size(), link::kTxBufSize);
  // There is a single slot: a second request placed before the take replaces the first.
  pending_.assign(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(n));
  rxReady_ = false;
  txRequest_ = true;
  if (device_.onPlaced_) device_.onPlaced_(pending_);
  ScheduleTake();
}

void ScriptedLink::ScheduleTake() {
  // Only on a quiet line, outside the pause (its end writes the request itself).
  if (!open_ || !txRequest_ || !device_.lineQuiet_ || takeEvent_ || !rxQueue_.empty() ||
      clock_.Now() < pausedUntil_) {
    return;
  }
  takeEvent_ = clock_.After(device_.timing.takeMs, [this] {
    takeEvent_ = 0;
    Take();
  });
}

void ScriptedLink::Take() {
  if (!open_ || !txRequest_) return;
  // Lowered before the device sees the request, so one placed from a hook during Receive stays
  // raised.
  txRequest_ = false;
  const Answer answer = device_.Receive(pending_);
  Bytes line;
  switch (answer.kind) {
    case Answer::Kind::kReply: {
      std::array<std::uint8_t, link::kMaxFrame> frame{};
      const link::EncodeResult r = link::EncodeFrame(answer.bytes, frame);
      line.assign(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(r.size));
      break;
    }
    case Answer::Kind::kLine:
      line = answer.bytes;
      break;
    case Answer::Kind::kOwn:  // resolved by the device
    case Answer::Kind::kNothing:
    case Answer::Kind::kUnplug:
      return;
  }
  Queue(std::move(line), static_cast<std::uint64_t>(answer.afterMs));
}

// Keeps lines in order. At time 100, a line due after 50 ms lands at 150; another queued then with
// 10 ms is moved from 110 to 150 instead of overtaking it.
void ScriptedLink::Queue(Bytes line, std::uint64_t afterMs) {
  if (line.empty() || !open_) return;
  const std::uint64_t at = std::max(clock_.Now() + afterMs, lineFreeAt_);
  lineFreeAt_ = at;
  const std::uint64_t key = nextLine_++;
  lineEvents_[key] = clock_.At(at, [this, key, line = std::move(line)] {
    // Forgotten before it is handled, as a bad frame in it makes Close cancel whatever is still
    // listed.
    lineEvents_.erase(key);
    Arrive(line);
  });
}

void ScriptedLink::Arrive(const Bytes& bytes) {
  rxQueue_.insert(rxQueue_.end(), bytes.begin(), bytes.end());
  Pump();
}

void ScriptedLink::SchedulePump(std::uint64_t at) {
  // Arrivals during one pause share a single event, which drains them together.
  if (pumpEvent_) return;
  pumpEvent_ = clock_.At(at, [this] {
    pumpEvent_ = 0;
    // The pause is over: the pending request goes out first, then the reading goes on.
    if (txRequest_) Take();
    Pump();
  });
}

// Feeds the decoder until a frame ends or the queue is empty. After a good frame the rest stays
// queued until the pause ends, so two frames arriving together are handed over one pause apart;
// the second overwrites the first if that was not taken.
void ScriptedLink::Pump() {
  if (!open_) return;
  if (clock_.Now() < pausedUntil_) {
    SchedulePump(pausedUntil_);
    return;
  }
  while (!rxQueue_.empty()) {
    const std::uint8_t b = rxQueue_.front();
    rxQueue_.pop_front();
    switch (decoder_.Feed(b)) {
      case link::DecodeResult::kGood:
        // The whole store is copied, not just the body, so no bytes of a longer earlier reply
        // remain; the body's length is kept apart.
        std::copy(decoder_.Store().begin(), decoder_.Store().end(), rxBuf_.begin());
        rxLen_ = decoder_.Body().size();
        rxReady_ = true;
        if (notify_) notify_();
        decoder_.Reset();
        pausedUntil_ = clock_.Now() + link::kAfterFrameMs;
        SchedulePump(pausedUntil_);
        return;
      case link::DecodeResult::kCheckError:
        // As the link thread: closed, back to the search, open again.
        Close();
        ScheduleOpen(device_.timing.openMs);
        return;
      case link::DecodeResult::kNone:
        break;
    }
  }
  // The queue is drained, so a request that bytes had held back can now be scheduled.
  ScheduleTake();
}

bool ScriptedLink::TakeReply(std::array<std::uint8_t, link::kRxBufSize>& out,
                             std::size_t* bodyLength) {
  // Without a new reply, out and bodyLength are left untouched.
  if (!rxReady_) return false;
  rxReady_ = false;
  out = rxBuf_;
  if (bodyLength) *bodyLength = rxLen_;
  return true;
}

}  // namespace qel::support

// A device behind a scripted link, for the workflow's tests on virtual time. The link is a
// link::Link that lives on the fake toolkit's VirtualClock and serves as the link thread does:
// it opens the device a moment after its start; it reads the receive queue through the link's
// own frame decoder and hands a good body over with its length, the notify right after the
// flag; after each good frame it pauses 5 ms and then writes a pending request; on a quiet
// line it writes a placed request a moment after; a bad frame closes the device and the link
// opens it again. The device sends its bytes in order, as a serial line does.
//
// Behind it the bootloader (sim::Bootloader, as in the simulators) acts on every request and
// makes its reply. A table of rows says, per request, what comes back instead and when:
// another reply, nothing, bytes on the line (garbage, decoded as the link would), or an unplug.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "link/frame.h"
#include "link/link.h"
#include "sim/bootloader.h"
#include "ui/virtual_clock.h"

namespace qel::support {

using Bytes = std::vector<std::uint8_t>;

// What the device sends back for one request.
struct Answer {
  enum class Kind {
    kOwn,      // the bootloader's reply (none for a request it does not answer)
    kReply,    // a frame of payload
    kNothing,  // no reply
    kLine,     // these bytes on the line, as they are (garbage, half frames, several frames)
    kUnplug,   // the device is pulled out as the request arrives (the bootloader never sees it)
  };
  Kind kind = Kind::kOwn;
  Bytes bytes;             // kReply: the payload; kLine: the bytes
  int afterMs = -1;        // how long after the request's arrival it comes; -1: the device's delay
  int replugAfterMs = -1;  // kUnplug: plugged in again this long after; -1: never
};

Answer Own(int afterMs = -1);
Answer Reply(Bytes payload, int afterMs = -1);
Answer Nothing();
Answer Line(Bytes bytes, int afterMs = -1);
Answer Unplug(int replugAfterMs = -1);

// One row of a device's script: the first row that matches a request decides its answer.
struct Row {
  std::string request;  // the request's name as sim::Request names it; empty: any request
  // Only the n-th request of that name since the rows were set (1-based); 0: every one.
  int nth = 0;
  Answer answer;
};

// What the device received, in order.
struct Received {
  std::uint64_t atMs = 0;  // on the clock
  Bytes payload;
  std::string name;  // "opening", "read-version", "write-block", ... as sim::Request
};

class ScriptedLink;

// Outlives every link made by its factory.
class ScriptedDevice {
 public:
  struct Timing {
    unsigned openMs = 10;  // from a link's start, a replug or a bad frame to the device open
    unsigned takeMs = 1;   // from a request placed on a quiet line to the link taking it
    unsigned replyMs = 2;  // from a request's arrival to the bootloader's reply
  };

  explicit ScriptedDevice(ui::VirtualClock& clock, std::uint8_t major = 1, std::uint8_t minor = 7);
  ~ScriptedDevice();
  ScriptedDevice(const ScriptedDevice&) = delete;
  ScriptedDevice& operator=(const ScriptedDevice&) = delete;

  // ---- Set-up, before or while a link runs ----
  Timing timing;
  // Plugged in (the default) or not; pulling it out closes the link's device.
  void SetPlugged(bool plugged);
  bool Plugged() const { return plugged_; }
  // Replaces the rows; their counts start again.
  void SetRows(std::vector<Row> rows);
  // Shapes the bootloader's own replies (writeReplyFirstByte, wrongCheck, replyToOpening).
  void SetFaults(const sim::Faults& faults) { faults_ = faults; }
  // false: the line is never quiet (a device that floods it), so no request is ever taken.
  void SetLineQuiet(bool quiet);
  // Sends bytes now, on its own (after what it sent before): to the link that holds it.
  void Send(Bytes bytes);
  // Runs right after each request's arrival (n: how many have arrived, this one included).
  void OnRequest(std::function<void(std::size_t n)> hook) { onRequest_ = std::move(hook); }
  // Runs as the window places a request on a link (before the link takes it).
  void OnPlaced(std::function<void(const Bytes& payload)> hook) { onPlaced_ = std::move(hook); }

  // The factory TForm1 gets: each call makes a link to this device.
  link::LinkFactory Factory();
  int LinksMade() const { return linksMade_; }

  // ---- Observation ----
  const std::vector<Received>& Requests() const { return requests_; }
  std::vector<std::string> RequestNames() const;
  std::vector<Received> RequestsNamed(const std::string& name) const;
  const sim::Bootloader& Boot() const { return boot_; }

 private:
  friend class ScriptedLink;
  // A request the link wrote; what comes back.
  Answer Receive(const Bytes& payload);
  void Attach(ScriptedLink* link);
  void Detach(ScriptedLink* link);

  ui::VirtualClock& clock_;
  sim::Bootloader boot_;
  sim::Faults faults_;
  std::vector<Row> rows_;
  std::vector<int> rowSeen_;  // per row: how many requests matched its name
  std::vector<Received> requests_;
  std::function<void(std::size_t)> onRequest_;
  std::function<void(const Bytes&)> onPlaced_;
  bool plugged_ = true;
  bool lineQuiet_ = true;
  ScriptedLink* link_ = nullptr;  // the link that holds the device (the first to open it)
  std::vector<ScriptedLink*> links_;
  ui::VirtualClock::EventId replug_ = 0;
  int linksMade_ = 0;
};

class ScriptedLink final : public link::Link {
 public:
  ScriptedLink(ScriptedDevice& device, link::ReplyNotify notify);
  ~ScriptedLink() override;

  void Start() override;
  void Stop() override;
  void PlaceRequest(std::span<const std::uint8_t> payload) override;
  bool TxRequestRaised() const override { return txRequest_; }
  bool RxReadyRaised() const override { return rxReady_; }
  bool TakeReply(std::array<std::uint8_t, link::kRxBufSize>& out, std::size_t* bodyLength) override;
  bool DeviceIsOpen() const override { return open_; }

 private:
  friend class ScriptedDevice;
  void ScheduleOpen(unsigned ms);
  void Open();
  // The device went away (unplug) or sent a bad frame: closed, pending line bytes dropped.
  void Close();
  // Reads what the receive queue holds, as far as the link thread would by now.
  void Pump();
  void SchedulePump(std::uint64_t at);
  void ScheduleTake();
  void Take();
  // The device's bytes, on the line afterMs from now and after what it sent before.
  void Queue(Bytes line, std::uint64_t afterMs);
  void Arrive(const Bytes& bytes);
  void CancelAll();

  ScriptedDevice& device_;
  ui::VirtualClock& clock_;
  const link::ReplyNotify notify_;
  bool started_ = false;
  bool stopped_ = false;
  bool open_ = false;
  bool txRequest_ = false;
  bool rxReady_ = false;
  Bytes pending_;
  std::array<std::uint8_t, link::kRxBufSize> rxBuf_{};
  std::size_t rxLen_ = 0;
  link::FrameDecoder decoder_;
  std::deque<std::uint8_t> rxQueue_;  // received, not yet read
  std::uint64_t pausedUntil_ = 0;     // the pause after a good frame
  std::uint64_t lineFreeAt_ = 0;      // the device's bytes leave in order
  ui::VirtualClock::EventId openEvent_ = 0;
  ui::VirtualClock::EventId takeEvent_ = 0;
  ui::VirtualClock::EventId pumpEvent_ = 0;
  // Bytes on their way, by the order they were sent.
  std::map<std::uint64_t, ui::VirtualClock::EventId> lineEvents_;
  std::uint64_t nextLine_ = 0;
};

}  // namespace qel::support

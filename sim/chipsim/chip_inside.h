// The emulated chip's inside, shared by the sources of its parts: the plugging
// (chip_plugging.cpp), the URB queue and the ioctls (chip_urbs.cpp), the chip's clock
// (chip_clock.cpp) and the public calls (chipsim.cpp). Not part of the public header.
#pragma once

#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control_recorder.h"
#include "handler.h"
#include "sim/chipsim.h"
#include "sim/device_model.h"
#include "sim/ftdi_chip.h"
#include "sync/thread_annotations.h"

namespace qel::sim {
namespace chip_inside {

using Clock = std::chrono::steady_clock;

constexpr const char* kSysPath = "/sys/devices/usb1/1-1";
constexpr const char* kPreload = "libumockdev-preload.so.0";
constexpr int kFirstDevNum = 2;  // 1 is the root hub
constexpr std::size_t kPipePage = 4096;
constexpr int kUsbSpeedFull = 2;
// The kernel's usbdevfs names the driver of an interface claimed through it "usbfs".
constexpr const char* kUsbfs = "usbfs";
constexpr const char* kSerialDriver = "ftdi_sio";

// A reference to umockdev's view of client memory, released with the holder.
class Data {
 public:
  Data() = default;
  explicit Data(UMockdevIoctlData* p) : p_(p) {}
  Data(const Data&) = delete;
  Data& operator=(const Data&) = delete;
  Data(Data&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Data& operator=(Data&& o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Data() {
    if (p_ != nullptr) g_object_unref(p_);
  }
  UMockdevIoctlData* get() const { return p_; }
  std::uint8_t* bytes() const { return p_->data; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  UMockdevIoctlData* p_ = nullptr;
};

// The memory a pointer at `offset` inside `parent` points to, `len` bytes, copied in.
inline Data Resolve(UMockdevIoctlData* parent, std::size_t offset, std::size_t len) {
  GError* error = nullptr;
  UMockdevIoctlData* d = umockdev_ioctl_data_resolve(parent, offset, len, &error);
  if (error != nullptr) {
    g_error_free(error);
    return Data();
  }
  return Data(d);
}

inline void Complete(UMockdevIoctlClient* io, long result, int err) {
  umockdev_ioctl_client_complete(io, result, err);
}

// As Resolve; when the client's memory cannot be read, the ioctl fails with EFAULT.
inline Data ResolveOrFault(UMockdevIoctlClient* io, UMockdevIoctlData* parent, std::size_t offset,
                           std::size_t len) {
  Data d = Resolve(parent, offset, len);
  if (!d) Complete(io, -1, EFAULT);
  return d;
}

struct Client;

// One URB that was submitted and has not been reaped.
struct Urb {
  Client* owner = nullptr;
  Data urb;     // the usbdevfs_urb
  Data buffer;  // its buffer (absent for a zero-length one)
  gulong address = 0;
  std::uint8_t type = 0;
  std::uint8_t endpoint = 0;
  std::size_t length = 0;
  std::vector<std::uint8_t> staged;  // what goes into the buffer at reap
  std::size_t stagedOffset = 0;      // 8 for a control URB: after the setup packet
  int status = 0;
  int actual = 0;
};

// A synchronous USBDEVFS_BULK read waiting for the chip.
struct SyncRead {
  Client* owner = nullptr;
  UMockdevIoctlClient* io = nullptr;
  Data buffer;
  std::size_t length = 0;
  std::vector<std::uint8_t> staged;
  std::optional<Clock::time_point> deadline;
};

// What the IN endpoint serves, in order.
struct InTransfer {
  std::shared_ptr<Urb> urb;
  std::shared_ptr<SyncRead> sync;
  Clock::time_point since = Clock::now();  // submitted
  std::size_t Length() const { return urb ? urb->length : sync->length; }
  std::vector<std::uint8_t>& Staged() { return urb ? urb->staged : sync->staged; }
  Client* Owner() const { return urb ? urb->owner : sync->owner; }
};

// One open of the node.
struct Client {
  UMockdevIoctlClient* io = nullptr;  // referenced
  int plug = 0;
  std::deque<std::shared_ptr<Urb>> done;
  UMockdevIoctlClient* parkedReap = nullptr;  // a blocking REAPURB waiting
  Data parkedArg;
};

// One stay of the chip on the bus: its device number and node. The node is a FIFO so that a
// poll on it says what the kernel's would: writable only when an URB can be reaped.
struct Plug {
  int number = 0;
  int devNum = 0;
  std::string node;      // /dev/bus/usb/001/NNN
  std::string realNode;  // inside the testbed
  int pipe = -1;
  bool ready = false;
  int holder = -1;  // the other program's open, when the chip is held
};

inline std::string NodeName(int devNum) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "/dev/bus/usb/001/%03d", devNum);
  return buf;
}

inline bool SafeText(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7F && c != '\\'; });
}

}  // namespace chip_inside

// The parts' own types, for the Impl and the sources of its parts (this header is theirs alone).
using namespace chip_inside;

struct ChipSim::Impl {
  explicit Impl(ChipOptions o) : opt(std::move(o)), model(opt.device) {}

  const ChipOptions opt;
  DeviceModel model;
  const Clock::time_point t0 = Clock::now();

  mutable sync::Mutex mu;
  sync::CondVar wake;
  std::thread timer;
  bool stopping QEL_GUARDED_BY(mu) = false;

  UMockdevTestbed* testbed = nullptr;
  UMockdevIoctlBase* handler = nullptr;
  std::string root;
  QelChipCalls calls{};

  // Plugging: the chip's stays on the bus, who holds its interface, the next replug.
  struct Bus {
    bool plugged = false;
    Plug plug;
    std::vector<int> oldPipes;  // drained for good: opens of a gone plug poll ready
    std::map<std::string, int> plugOfNode;
    std::string driver;          // "", "ftdi_sio" or "usbfs"
    Client* claimant = nullptr;  // with "usbfs": the open that claimed; null for another program
    std::optional<Clock::time_point> replugAt;
  } bus QEL_GUARDED_BY(mu);

  // The URB queue: every open of the node with its URBs done and not yet reaped, and what the
  // IN endpoint serves, in order.
  struct Urbs {
    std::map<UMockdevIoctlClient*, std::unique_ptr<Client>> clients;
    std::deque<InTransfer> ins;
  } urbs QEL_GUARDED_BY(mu);

  // The chip's clock: its receive buffer, the device's replies on their way to it, the latency
  // timer, and how late the timer's packets went out.
  struct ChipClock {
    std::deque<std::uint8_t> fifo;  // from the device, waiting for the host
    std::deque<PendingReply> pending;
    FrameReader reader;
    unsigned latencyMs = chip::kDefaultLatencyMs;
    Clock::time_point latencyDue = Clock::now();
    ChipStats stats;
    double lateUsSum = 0;
  } clock QEL_GUARDED_BY(mu);

  ControlRecorder controls QEL_GUARDED_BY(mu){opt.device.keepRequests};

  std::int64_t NowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  }

  void RecordControl(const chip::SetupPacket& s) QEL_REQUIRES(mu) { controls.Control(NowMs(), s); }
  void RecordEvent(const std::string& name, const std::string& detail = "") QEL_REQUIRES(mu) {
    controls.Event(NowMs(), name, detail);
  }

  // ---- the poll signal ----
  static void FillPipe(int fd);

  void SetReady(bool want) QEL_REQUIRES(mu);

  void UpdatePoll() QEL_REQUIRES(mu);

  // ---- plugging ----
  std::string Record(int devNum) const;

  bool PlugIn(int devNum, std::string* error) QEL_REQUIRES(mu);

  // Another program holds the chip: its interface claimed, and the node open in this process.
  void ApplyHeld(bool held) QEL_REQUIRES(mu);

  void PullOut() QEL_REQUIRES(mu);

  // ---- URBs ----
  void Finish(const std::shared_ptr<Urb>& u) QEL_REQUIRES(mu);

  void Deliver(Client* c, UMockdevIoctlClient* io, UMockdevIoctlData* arg) QEL_REQUIRES(mu);

  // Whether this open may use the interface; claims it on first use, as the kernel does.
  bool Usable(Client* c) QEL_REQUIRES(mu);

  // Bytes from the host into the device.
  void ToDevice(std::span<const std::uint8_t> bytes) QEL_REQUIRES(mu);

  // A control request; fills *reply for an IN request. False: the chip stalls it.
  bool Control(const chip::SetupPacket& s, std::vector<std::uint8_t>* reply) QEL_REQUIRES(mu);

  gboolean Submit(Client* c, UMockdevIoctlClient* io, UMockdevIoctlData* arg) QEL_REQUIRES(mu);

  gboolean Discard(Client* c, UMockdevIoctlClient* io, UMockdevIoctlData* arg) QEL_REQUIRES(mu);

  gboolean SyncControl(UMockdevIoctlClient* io, UMockdevIoctlData* arg) QEL_REQUIRES(mu);

  gboolean SyncBulk(Client* c, UMockdevIoctlClient* io, UMockdevIoctlData* arg) QEL_REQUIRES(mu);

  // ---- the chip's clock ----
  // Moves due replies into the chip and serves the IN endpoint.
  void Pump(Clock::time_point now) QEL_REQUIRES(mu);

  std::optional<Clock::time_point> NextWake() const QEL_REQUIRES(mu);

  void RunTimer();

  // ---- the handler's entry points (testbed thread) ----
  Client* ClientOf(UMockdevIoctlClient* io) QEL_REQUIRES(mu);

  static void OnVanished(void* self, UMockdevIoctlClient* io);

  // The open was closed: its claim and URBs go with it, as with the kernel's file release.
  void Forget(UMockdevIoctlClient* io);

  static void OnConnected(void* self, UMockdevIoctlClient* io);

  // Reads the call's memory from the client before the lock: each read is a round trip to
  // the client process, and the chip's timers must not wait for one. umockdev keeps what was
  // read, so the handler's own reads of the same places cost nothing.
  static void PreRead(UMockdevIoctlClient* io);

  static gboolean OnIoctl(void* self, UMockdevIoctlClient* io);

  gboolean Dispatch(UMockdevIoctlClient* io) QEL_REQUIRES(mu);
};

}  // namespace qel::sim

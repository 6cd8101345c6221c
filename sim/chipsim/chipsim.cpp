#include "sim/chipsim.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "control_recorder.h"
#include "handler.h"
#include "sim/device_model.h"
#include "sim/ftdi_chip.h"
#include "sync/thread_annotations.h"

namespace qel::sim {
namespace {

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
Data Resolve(UMockdevIoctlData* parent, std::size_t offset, std::size_t len) {
  GError* error = nullptr;
  UMockdevIoctlData* d = umockdev_ioctl_data_resolve(parent, offset, len, &error);
  if (error != nullptr) {
    g_error_free(error);
    return Data();
  }
  return Data(d);
}

void Complete(UMockdevIoctlClient* io, long result, int err) {
  umockdev_ioctl_client_complete(io, result, err);
}

// As Resolve; when the client's memory cannot be read, the ioctl fails with EFAULT.
Data ResolveOrFault(UMockdevIoctlClient* io, UMockdevIoctlData* parent, std::size_t offset,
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

std::string NodeName(int devNum) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "/dev/bus/usb/001/%03d", devNum);
  return buf;
}

bool SafeText(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7F && c != '\\'; });
}

}  // namespace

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
  static void FillPipe(int fd) {
    static const std::uint8_t page[kPipePage] = {};
    while (::write(fd, page, sizeof page) > 0) {
    }
  }

  void SetReady(bool want) QEL_REQUIRES(mu) {
    if (bus.plug.pipe < 0 || want == bus.plug.ready) return;
    static std::uint8_t page[kPipePage];
    ssize_t n =
        want ? ::read(bus.plug.pipe, page, sizeof page) : ::write(bus.plug.pipe, page, sizeof page);
    if (n == static_cast<ssize_t>(kPipePage)) bus.plug.ready = want;
  }

  void UpdatePoll() QEL_REQUIRES(mu) {
    bool any = false;
    for (auto& [io, c] : urbs.clients) {
      if (c->plug == bus.plug.number && !c->done.empty()) any = true;
    }
    SetReady(any || !bus.plugged);
  }

  // ---- plugging ----
  std::string Record(int devNum) const {
    char num[8];
    std::snprintf(num, sizeof num, "%03d", devNum);
    const Options& d = opt.device;
    std::vector<std::uint8_t> desc = chip::DeviceDescriptor(!d.serial.empty());
    std::vector<std::uint8_t> config = chip::ConfigDescriptor();
    desc.insert(desc.end(), config.begin(), config.end());
    std::string r = std::string("P: /devices/usb1/1-1") +
                    "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\nE: BUSNUM=001\n"
                    "E: DEVNUM=" +
                    num + "\nE: PRODUCT=403/6001/600\nE: DEVNAME=/dev/bus/usb/001/" + num +
                    "\nA: idVendor=0403\\n\nA: idProduct=6001\\n\nA: bcdDevice=0600\\n\n"
                    "A: bDeviceClass=00\\n\nA: bNumConfigurations=1\\n\n"
                    "A: bConfigurationValue=1\\n\nA: bNumInterfaces= 1\\n\n"
                    "A: manufacturer=FTDI\\n\nA: product=" +
                    d.description + "\\n\n";
    if (!d.serial.empty()) r += "A: serial=" + d.serial + "\\n\n";
    r += "A: busnum=1\\n\nA: devnum=" + std::to_string(devNum) + "\\n\nA: speed=12\\n\n";
    r += "H: descriptors=" + Hex(desc) + "\n";
    return r;
  }

  bool PlugIn(int devNum, std::string* error) QEL_REQUIRES(mu) {
    Plug p;
    p.number = bus.plug.number + 1;
    p.devNum = devNum;
    p.node = NodeName(devNum);
    p.realNode = root + p.node;
    // The node first, as a FIFO kept full until an URB is done (umockdev would make a plain
    // file, which always polls ready), then the handler, then the add event: an open right
    // after the event finds all three.
    const std::string dir = p.realNode.substr(0, p.realNode.rfind('/'));
    if (g_mkdir_with_parents(dir.c_str(), 0755) != 0 || ::mkfifo(p.realNode.c_str(), 0600) != 0) {
      *error = "cannot make the node " + p.realNode + ": " + std::strerror(errno);
      return false;
    }
    p.pipe = ::open(p.realNode.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (p.pipe < 0) {
      *error = "cannot open the node " + p.realNode + ": " + std::strerror(errno);
      return false;
    }
    FillPipe(p.pipe);
    ::chmod(p.realNode.c_str(), opt.noAccess ? 0000 : 0666);
    GError* gerr = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed, p.node.c_str(), handler, &gerr) ||
        !umockdev_testbed_add_from_string(testbed, Record(devNum).c_str(), &gerr)) {
      *error = std::string("cannot add the chip to the testbed: ") +
               (gerr != nullptr ? gerr->message : "unknown reason");
      if (gerr != nullptr) g_error_free(gerr);
      ::close(p.pipe);
      return false;
    }
    bus.plug = std::move(p);
    bus.plugOfNode[bus.plug.node] = bus.plug.number;
    bus.plugged = true;
    bus.driver = opt.kernelDriver ? kSerialDriver : "";
    bus.claimant = nullptr;
    clock.latencyMs = chip::kDefaultLatencyMs;
    clock.latencyDue = Clock::now() + std::chrono::milliseconds(clock.latencyMs);
    ApplyHeld(model.CurrentFaults().busy);
    RecordEvent("plug");
    return true;
  }

  // Another program holds the chip: its interface claimed, and the node open in this process.
  void ApplyHeld(bool held) QEL_REQUIRES(mu) {
    if (held && bus.driver.empty()) {
      bus.driver = kUsbfs;
      bus.claimant = nullptr;
      if (bus.plug.holder < 0)
        bus.plug.holder = ::open(bus.plug.realNode.c_str(), O_RDWR | O_CLOEXEC);
    } else if (!held && bus.driver == kUsbfs && bus.claimant == nullptr) {
      bus.driver = opt.kernelDriver ? kSerialDriver : "";
    }
    if (!held && bus.plug.holder >= 0) {
      ::close(bus.plug.holder);
      bus.plug.holder = -1;
    }
  }

  void PullOut() QEL_REQUIRES(mu) {
    if (!bus.plugged) return;
    bus.plugged = false;
    // Transfers in flight end as the host controller ends them when the device goes.
    for (InTransfer& t : urbs.ins) {
      if (t.urb) {
        t.urb->status = -ESHUTDOWN;
        t.urb->actual = static_cast<int>(t.urb->staged.size());
        Finish(t.urb);
      } else {
        Complete(t.sync->io, -1, ENODEV);
      }
    }
    urbs.ins.clear();
    for (auto& [io, c] : urbs.clients) {
      if (c->parkedReap != nullptr && c->done.empty()) {
        Complete(c->parkedReap, -1, ENODEV);
        c->parkedReap = nullptr;
        c->parkedArg = Data();
      }
    }
    // Power gone: what the device was about to send is lost; its memory stays.
    clock.fifo.clear();
    clock.pending.clear();
    clock.reader.Reset();
    bus.driver.clear();
    bus.claimant = nullptr;
    ApplyHeld(false);
    // Every open of this plug polls ready from now on, so its owner reaps and learns.
    if (bus.plug.pipe >= 0) {
      std::uint8_t page[kPipePage];
      while (::read(bus.plug.pipe, page, sizeof page) > 0) {
      }
      bus.oldPipes.push_back(bus.plug.pipe);
      bus.plug.pipe = -1;
    }
    umockdev_testbed_remove_device(testbed, kSysPath);
    umockdev_testbed_detach_ioctl(testbed, bus.plug.node.c_str(), nullptr);
    ::unlink(bus.plug.realNode.c_str());  // umockdev leaves a node it did not make itself
    RecordEvent("unplug");
  }

  // ---- URBs ----
  void Finish(const std::shared_ptr<Urb>& u) QEL_REQUIRES(mu) {
    Client* c = u->owner;
    c->done.push_back(u);
    if (c->parkedReap != nullptr) {
      UMockdevIoctlClient* io = std::exchange(c->parkedReap, nullptr);
      Data arg = std::move(c->parkedArg);
      Deliver(c, io, arg.get());
    }
    UpdatePoll();
  }

  void Deliver(Client* c, UMockdevIoctlClient* io, UMockdevIoctlData* arg) QEL_REQUIRES(mu) {
    std::shared_ptr<Urb> u = c->done.front();
    c->done.pop_front();
    auto* urb = reinterpret_cast<usbdevfs_urb*>(u->urb.bytes());
    urb->status = u->status;
    urb->actual_length = u->actual;
    if (u->buffer && !u->staged.empty()) {
      std::memcpy(u->buffer.bytes() + u->stagedOffset, u->staged.data(),
                  std::min(u->staged.size(), u->length - u->stagedOffset));
    }
    Data ptr = ResolveOrFault(io, arg, 0, sizeof(void*));
    if (!ptr) return;
    umockdev_ioctl_data_set_ptr(ptr.get(), 0, u->urb.get());
    Complete(io, 0, 0);
    UpdatePoll();
  }

  // Whether this open may use the interface; claims it on first use, as the kernel does.
  bool Usable(Client* c) QEL_REQUIRES(mu) {
    if (bus.driver == kUsbfs && bus.claimant == c) return true;
    if (!bus.driver.empty()) return false;
    bus.driver = kUsbfs;
    bus.claimant = c;
    RecordEvent("claim");
    return true;
  }

  // Bytes from the host into the device.
  void ToDevice(std::span<const std::uint8_t> bytes) QEL_REQUIRES(mu) {
    if (model.Receive(bytes, &clock.reader, &clock.pending)) {
      const int after = model.CurrentFaults().replugAfterMs;
      PullOut();
      if (after >= 0) bus.replugAt = Clock::now() + std::chrono::milliseconds(after);
    }
  }

  // A control request; fills *reply for an IN request. False: the chip stalls it.
  bool Control(const chip::SetupPacket& s, std::vector<std::uint8_t>* reply) QEL_REQUIRES(mu) {
    RecordControl(s);
    const bool vendor = (s.bmRequestType & 0x60) == 0x40;
    const bool standard = (s.bmRequestType & 0x60) == 0;
    bool ok = true;
    if (standard) {
      switch (s.bRequest) {
        case 6: {  // GET_DESCRIPTOR
          const int type = s.wValue >> 8;
          const int index = s.wValue & 0xFF;
          if (type == 1) {
            *reply = chip::DeviceDescriptor(!opt.device.serial.empty());
          } else if (type == 2) {
            *reply = chip::ConfigDescriptor();
          } else if (type == 3 && index == 0) {
            *reply = chip::LanguageDescriptor();
          } else if (type == 3 && index <= 3) {
            const std::string& text = index == 1   ? std::string("FTDI")
                                      : index == 2 ? opt.device.description
                                                   : opt.device.serial;
            if (index == 3 && text.empty()) ok = false;
            *reply = chip::StringDescriptor(text);
          } else {
            ok = false;
          }
          break;
        }
        case 8:
          *reply = {1};
          break;  // GET_CONFIGURATION
        case 0:
          *reply = {0, 0};
          break;  // GET_STATUS
        case 9:
        case 11:
        case 1:
        case 3:
          break;
        default:
          ok = false;
      }
    } else if (vendor) {
      switch (s.bRequest) {
        case 0:  // reset and purges: the chip's receive buffer is what waits for the host
          if (s.wValue == 0 || s.wValue == 1) clock.fifo.clear();
          break;
        case 5:
          *reply = {chip::kStatus.begin(), chip::kStatus.end()};
          break;
        case 9:
          clock.latencyMs = std::max(1u, static_cast<unsigned>(s.wValue & 0xFF));
          break;
        case 10:
          *reply = {static_cast<std::uint8_t>(clock.latencyMs)};
          break;
        case 12:
          *reply = {0xFF};
          break;
        case 0x90: {  // EEPROM word: vendor and product in words 1 and 2, the rest blank
          const unsigned word = s.wIndex == 1 ? chip::kVendor : s.wIndex == 2 ? chip::kProduct : 0;
          *reply = {static_cast<std::uint8_t>(word & 0xFF), static_cast<std::uint8_t>(word >> 8)};
          break;
        }
        case 1:
        case 2:
        case 3:
        case 4:
        case 6:
        case 7:
        case 11:
        case 0x91:
        case 0x92:
          break;
        default:
          ok = false;
      }
    } else {
      ok = false;
    }
    if (reply->size() > s.wLength) reply->resize(s.wLength);
    return ok;
  }

  gboolean Submit(Client* c, UMockdevIoctlClient* io, UMockdevIoctlData* arg) QEL_REQUIRES(mu) {
    Data urbData = ResolveOrFault(io, arg, 0, sizeof(usbdevfs_urb));
    if (!urbData) return TRUE;
    auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData.bytes());
    auto u = std::make_shared<Urb>();
    u->owner = c;
    u->type = urb->type;
    u->endpoint = urb->endpoint;
    u->address = urbData.get()->client_addr;
    if (urb->buffer_length < 0) {
      Complete(io, -1, EINVAL);
      return TRUE;
    }
    u->length = static_cast<std::size_t>(urb->buffer_length);
    if (u->length > 0) {
      u->buffer = ResolveOrFault(io, urbData.get(), offsetof(usbdevfs_urb, buffer), u->length);
      if (!u->buffer) return TRUE;
    }
    u->urb = std::move(urbData);
    ++clock.stats.urbs;

    if (u->type == USBDEVFS_URB_TYPE_CONTROL) {
      if (u->length < 8) {
        Complete(io, -1, EINVAL);
        return TRUE;
      }
      const chip::SetupPacket s =
          chip::ParseSetup(std::span<const std::uint8_t, 8>(u->buffer.bytes(), 8));
      std::vector<std::uint8_t> reply;
      const bool ok = Control(s, &reply);
      const bool in = (s.bmRequestType & 0x80) != 0;
      u->stagedOffset = 8;
      u->status = ok ? 0 : -EPIPE;
      u->actual =
          ok ? static_cast<int>(in ? reply.size() : std::min<std::size_t>(s.wLength, u->length - 8))
             : 0;
      u->staged = std::move(reply);
      Complete(io, 0, 0);
      Finish(u);
      return TRUE;
    }
    if (u->type != USBDEVFS_URB_TYPE_BULK ||
        (u->endpoint != chip::kEndpointIn && u->endpoint != chip::kEndpointOut)) {
      Complete(io, -1, ENOENT);
      return TRUE;
    }
    if (!Usable(c)) {
      Complete(io, -1, EBUSY);
      return TRUE;
    }
    if (u->endpoint == chip::kEndpointOut) {
      u->actual = static_cast<int>(u->length);
      Complete(io, 0, 0);
      Finish(u);
      if (u->length > 0) ToDevice({u->buffer.bytes(), u->length});
      Pump(Clock::now());
      return TRUE;
    }
    urbs.ins.push_back({u, nullptr, Clock::now()});
    Complete(io, 0, 0);
    Pump(Clock::now());
    return TRUE;
  }

  gboolean Discard(Client* c, UMockdevIoctlClient* io, UMockdevIoctlData* arg) QEL_REQUIRES(mu) {
    const gulong address = *reinterpret_cast<gulong*>(arg->data);
    auto it = std::find_if(urbs.ins.begin(), urbs.ins.end(), [&](const InTransfer& t) {
      return t.urb && t.urb->owner == c && t.urb->address == address;
    });
    if (it == urbs.ins.end()) {
      Complete(io, -1, EINVAL);
      return TRUE;
    }
    std::shared_ptr<Urb> u = it->urb;
    urbs.ins.erase(it);
    u->status = -ECONNRESET;
    u->actual = static_cast<int>(u->staged.size());
    Complete(io, 0, 0);
    Finish(u);
    return TRUE;
  }

  gboolean SyncControl(UMockdevIoctlClient* io, UMockdevIoctlData* arg) QEL_REQUIRES(mu) {
    Data ctrl = ResolveOrFault(io, arg, 0, sizeof(usbdevfs_ctrltransfer));
    if (!ctrl) return TRUE;
    auto* t = reinterpret_cast<usbdevfs_ctrltransfer*>(ctrl.bytes());
    const chip::SetupPacket s{t->bRequestType, t->bRequest, t->wValue, t->wIndex, t->wLength};
    Data data;
    if (s.wLength > 0) {
      data = ResolveOrFault(io, ctrl.get(), offsetof(usbdevfs_ctrltransfer, data), s.wLength);
      if (!data) return TRUE;
    }
    std::vector<std::uint8_t> reply;
    if (!Control(s, &reply)) {
      Complete(io, -1, EPIPE);
      return TRUE;
    }
    const bool in = (s.bmRequestType & 0x80) != 0;
    if (in && !reply.empty()) std::memcpy(data.bytes(), reply.data(), reply.size());
    Complete(io, static_cast<long>(in ? reply.size() : s.wLength), 0);
    return TRUE;
  }

  gboolean SyncBulk(Client* c, UMockdevIoctlClient* io, UMockdevIoctlData* arg) QEL_REQUIRES(mu) {
    Data bulk = ResolveOrFault(io, arg, 0, sizeof(usbdevfs_bulktransfer));
    if (!bulk) return TRUE;
    auto* t = reinterpret_cast<usbdevfs_bulktransfer*>(bulk.bytes());
    const unsigned ep = t->ep;
    const std::size_t len = t->len;
    const unsigned timeoutMs = t->timeout;
    if (ep != chip::kEndpointIn && ep != chip::kEndpointOut) {
      Complete(io, -1, ENOENT);
      return TRUE;
    }
    if (!Usable(c)) {
      Complete(io, -1, EBUSY);
      return TRUE;
    }
    Data data;
    if (len > 0) {
      data = ResolveOrFault(io, bulk.get(), offsetof(usbdevfs_bulktransfer, data), len);
      if (!data) return TRUE;
    }
    if (ep == chip::kEndpointOut) {
      Complete(io, static_cast<long>(len), 0);
      if (len > 0) ToDevice({data.bytes(), len});
      Pump(Clock::now());
      return TRUE;
    }
    auto s = std::make_shared<SyncRead>();
    s->owner = c;
    s->io = io;
    s->buffer = std::move(data);
    s->length = len;
    if (timeoutMs > 0) s->deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    urbs.ins.push_back({nullptr, s, Clock::now()});
    Pump(Clock::now());
    return TRUE;
  }

  // ---- the chip's clock ----
  // Moves due replies into the chip and serves the IN endpoint.
  void Pump(Clock::time_point now) QEL_REQUIRES(mu) {
    while (!clock.pending.empty() && clock.pending.front().due <= now) {
      std::vector<std::uint8_t> bytes = model.OversizedPrefix();
      bytes.insert(bytes.end(), clock.pending.front().bytes.begin(),
                   clock.pending.front().bytes.end());
      clock.pending.pop_front();
      clock.fifo.insert(clock.fifo.end(), bytes.begin(), bytes.end());
    }
    for (auto it = urbs.ins.begin(); it != urbs.ins.end();) {
      if (it->sync && it->sync->deadline && *it->sync->deadline <= now) {
        Complete(it->sync->io, -1, ETIMEDOUT);  // what it had read is lost, as usb_bulk_msg does
        it = urbs.ins.erase(it);
      } else {
        ++it;
      }
    }
    while (!urbs.ins.empty()) {
      InTransfer& t = urbs.ins.front();
      const std::size_t room = t.Length() - t.Staged().size();
      const bool expired = now >= clock.latencyDue;
      const bool full = clock.fifo.size() >= chip::kPacketData;
      std::optional<chip::InPacket> p = chip::NextInPacket(&clock.fifo, room, expired);
      if (!p && room > 0) break;
      bool ends = room == 0;
      if (p) {
        if (!full) {
          // Late against the timer only while a transfer was waiting for it.
          const auto from = std::max(clock.latencyDue, t.since);
          const double lateUs = std::chrono::duration<double, std::micro>(now - from).count();
          ++clock.stats.latencyFlushes;
          clock.lateUsSum += lateUs;
          clock.stats.latencyLateUsMax = std::max(clock.stats.latencyLateUsMax, lateUs);
          if (lateUs > 1000) ++clock.stats.latencyLateOver1ms;
        }
        clock.latencyDue = now + std::chrono::milliseconds(clock.latencyMs);
        t.Staged().insert(t.Staged().end(), p->bytes.begin(), p->bytes.end());
        ends =
            p->overflow || p->bytes.size() < chip::kPacketSize || t.Staged().size() == t.Length();
      }
      if (!ends) continue;
      InTransfer done = std::move(t);
      urbs.ins.pop_front();
      const int status = p && p->overflow ? -EOVERFLOW : 0;
      if (done.urb) {
        done.urb->status = status;
        done.urb->actual = static_cast<int>(done.urb->staged.size());
        Finish(done.urb);
      } else {
        SyncRead& s = *done.sync;
        if (!s.staged.empty()) std::memcpy(s.buffer.bytes(), s.staged.data(), s.staged.size());
        Complete(s.io, status == 0 ? static_cast<long>(s.staged.size()) : -1,
                 status == 0 ? 0 : EOVERFLOW);
      }
    }
  }

  std::optional<Clock::time_point> NextWake() const QEL_REQUIRES(mu) {
    std::optional<Clock::time_point> next;
    auto take = [&next](Clock::time_point t) {
      if (!next || t < *next) next = t;
    };
    if (!clock.pending.empty()) take(clock.pending.front().due);
    if (!urbs.ins.empty()) take(clock.latencyDue);
    for (const InTransfer& t : urbs.ins) {
      if (t.sync && t.sync->deadline) take(*t.sync->deadline);
    }
    if (bus.replugAt) take(*bus.replugAt);
    return next;
  }

  void RunTimer() {
    // Timers should fire when they say, not when the kernel's slack lets them.
    (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    sync::MutexLock lock(mu);
    while (!stopping) {
      const auto now = Clock::now();
      if (bus.replugAt && *bus.replugAt <= now) {
        bus.replugAt.reset();
        std::string error;
        if (!bus.plugged && !PlugIn(bus.plug.devNum + 1, &error)) {
          std::fprintf(stderr, "qel-chipsim: cannot plug in again: %s\n", error.c_str());
        }
      }
      Pump(now);
      std::optional<Clock::time_point> next = NextWake();
      if (next) {
        (void)wake.WaitUntil(mu, *next);
      } else {
        wake.Wait(mu);
      }
    }
  }

  // ---- the handler's entry points (testbed thread) ----
  Client* ClientOf(UMockdevIoctlClient* io) QEL_REQUIRES(mu) {
    auto it = urbs.clients.find(io);
    if (it != urbs.clients.end()) return it->second.get();
    auto c = std::make_unique<Client>();
    c->io = static_cast<UMockdevIoctlClient*>(g_object_ref(io));
    const char* node = umockdev_ioctl_client_get_devnode(io);
    auto p = bus.plugOfNode.find(node != nullptr ? node : "");
    c->plug = p != bus.plugOfNode.end() ? p->second : -1;
    Client* raw = c.get();
    urbs.clients.emplace(io, std::move(c));
    return raw;
  }

  static void OnVanished(void* self, UMockdevIoctlClient* io) {
    static_cast<Impl*>(self)->Forget(io);
  }

  // The open was closed: its claim and URBs go with it, as with the kernel's file release.
  void Forget(UMockdevIoctlClient* io) {
    sync::MutexLock lock(mu);
    auto it = urbs.clients.find(io);
    if (it == urbs.clients.end()) return;
    Client* c = it->second.get();
    urbs.ins.erase(std::remove_if(urbs.ins.begin(), urbs.ins.end(),
                                  [c](const InTransfer& t) { return t.Owner() == c; }),
                   urbs.ins.end());
    if (bus.claimant == c) {
      bus.driver.clear();
      bus.claimant = nullptr;
      RecordEvent("release");
    }
    std::unique_ptr<Client> gone = std::move(it->second);
    urbs.clients.erase(it);
    g_object_unref(gone->io);
    UpdatePoll();
  }

  static void OnConnected(void* self, UMockdevIoctlClient* io) {
    auto* impl = static_cast<Impl*>(self);
    sync::MutexLock lock(impl->mu);
    impl->ClientOf(io);
  }

  // Reads the call's memory from the client before the lock: each read is a round trip to
  // the client process, and the chip's timers must not wait for one. umockdev keeps what was
  // read, so the handler's own reads of the same places cost nothing.
  static void PreRead(UMockdevIoctlClient* io) {
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(io);
    auto pair = [arg](std::size_t size, std::size_t lenOffset, std::size_t lenSize,
                      std::size_t ptrOffset) {
      Data d = Resolve(arg, 0, size);
      if (!d) return;
      std::uint32_t len = 0;
      std::memcpy(&len, d.bytes() + lenOffset, lenSize);
      if (len > 0) Data buffer = Resolve(d.get(), ptrOffset, len);
    };
    switch (umockdev_ioctl_client_get_request(io)) {
      case USBDEVFS_SUBMITURB:
        pair(sizeof(usbdevfs_urb), offsetof(usbdevfs_urb, buffer_length), sizeof(int),
             offsetof(usbdevfs_urb, buffer));
        break;
      case USBDEVFS_CONTROL:
        pair(sizeof(usbdevfs_ctrltransfer), offsetof(usbdevfs_ctrltransfer, wLength),
             sizeof(std::uint16_t), offsetof(usbdevfs_ctrltransfer, data));
        break;
      case USBDEVFS_BULK:
        pair(sizeof(usbdevfs_bulktransfer), offsetof(usbdevfs_bulktransfer, len), sizeof(unsigned),
             offsetof(usbdevfs_bulktransfer, data));
        break;
      default:
        break;
    }
  }

  static gboolean OnIoctl(void* self, UMockdevIoctlClient* io) {
    auto* impl = static_cast<Impl*>(self);
    const auto start = Clock::now();
    PreRead(io);
    sync::MutexLock lock(impl->mu);
    const gboolean taken = impl->Dispatch(io);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    ++impl->clock.stats.ioctls;
    impl->clock.stats.handlerUsTotal += us;
    impl->clock.stats.handlerUsMax = std::max(impl->clock.stats.handlerUsMax, us);
    impl->wake.NotifyOne();
    return taken;
  }

  gboolean Dispatch(UMockdevIoctlClient* io) QEL_REQUIRES(mu) {
    Client* c = ClientOf(io);
    const gulong request = umockdev_ioctl_client_get_request(io);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(io);
    const bool gone = !bus.plugged || c->plug != bus.plug.number;

    if (request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_REAPURB) {
      // The cheap path first: libusb reaps after every wake-up.
      if (!c->done.empty()) {
        Deliver(c, io, arg);
      } else if (gone) {
        Complete(io, -1, ENODEV);
      } else if (request == USBDEVFS_REAPURBNDELAY) {
        ++clock.stats.emptyReaps;
        Complete(io, -1, EAGAIN);
      } else {
        c->parkedReap = io;
        c->parkedArg = Data(static_cast<UMockdevIoctlData*>(g_object_ref(arg)));
      }
      return TRUE;
    }
    if (gone) {
      Complete(io, -1, ENODEV);
      return TRUE;
    }
    switch (request) {
      case USBDEVFS_GET_CAPABILITIES: {
        Data caps = Resolve(arg, 0, sizeof(std::uint32_t));
        if (!caps) break;
        const std::uint32_t v =
            USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
        std::memcpy(caps.bytes(), &v, sizeof v);
        Complete(io, 0, 0);
        return TRUE;
      }
      case USBDEVFS_SUBMITURB:
        return Submit(c, io, arg);
      case USBDEVFS_DISCARDURB:
        return Discard(c, io, arg);
      case USBDEVFS_CONTROL:
        return SyncControl(io, arg);
      case USBDEVFS_BULK:
        return SyncBulk(c, io, arg);
      case USBDEVFS_CLAIMINTERFACE:
      case USBDEVFS_RELEASEINTERFACE: {
        Data ifno = Resolve(arg, 0, sizeof(unsigned));
        if (!ifno) break;
        unsigned n = 0;
        std::memcpy(&n, ifno.bytes(), sizeof n);
        if (n != 0) {
          Complete(io, -1, request == USBDEVFS_CLAIMINTERFACE ? ENOENT : EINVAL);
        } else if (request == USBDEVFS_RELEASEINTERFACE) {
          if (bus.claimant != c || bus.driver != kUsbfs) {
            Complete(io, -1, EINVAL);
          } else {
            bus.driver.clear();
            bus.claimant = nullptr;
            RecordEvent("release");
            Complete(io, 0, 0);
          }
        } else if (Usable(c)) {
          Complete(io, 0, 0);
        } else {
          RecordEvent("claim-refused", bus.driver);
          Complete(io, -1, EBUSY);
        }
        return TRUE;
      }
      case USBDEVFS_GETDRIVER: {
        Data gd = Resolve(arg, 0, sizeof(usbdevfs_getdriver));
        if (!gd) break;
        auto* g = reinterpret_cast<usbdevfs_getdriver*>(gd.bytes());
        if (g->interface != 0 || bus.driver.empty()) {
          Complete(io, -1, ENODATA);
        } else {
          std::memset(g->driver, 0, sizeof g->driver);
          std::memcpy(g->driver, bus.driver.data(), bus.driver.size());
          Complete(io, 0, 0);
        }
        return TRUE;
      }
      case USBDEVFS_IOCTL: {
        Data d = Resolve(arg, 0, sizeof(usbdevfs_ioctl));
        if (!d) break;
        auto* i = reinterpret_cast<usbdevfs_ioctl*>(d.bytes());
        if (i->ifno != 0) {
          Complete(io, -1, EINVAL);
        } else if (i->ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
          // Unbinds whatever holds the interface, another program's usbfs claim included.
          if (bus.driver.empty()) {
            Complete(io, -1, ENODATA);
          } else {
            RecordEvent("driver-disconnect", bus.driver);
            bus.driver.clear();
            bus.claimant = nullptr;
            Complete(io, 0, 0);
          }
        } else if (i->ioctl_code == static_cast<int>(USBDEVFS_CONNECT)) {
          // As the kernel's device_attach: 1 when a driver was bound, 0 when none wants it.
          if (bus.driver == kUsbfs) {
            Complete(io, -1, EBUSY);
          } else if (bus.driver.empty() && opt.kernelDriver) {
            bus.driver = kSerialDriver;
            RecordEvent("driver-connect", bus.driver);
            Complete(io, 1, 0);
          } else {
            Complete(io, bus.driver.empty() ? 0 : 1, 0);
          }
        } else {
          Complete(io, -1, ENOTTY);
        }
        return TRUE;
      }
      case USBDEVFS_DISCONNECT_CLAIM: {
        Data d = Resolve(arg, 0, sizeof(usbdevfs_disconnect_claim));
        if (!d) break;
        auto* dc = reinterpret_cast<usbdevfs_disconnect_claim*>(d.bytes());
        const std::string name(dc->driver, strnlen(dc->driver, sizeof dc->driver));
        const bool ifDriver = (dc->flags & USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER) != 0;
        const bool exceptDriver = (dc->flags & USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER) != 0;
        if (dc->interface != 0) {
          Complete(io, -1, ENOENT);
          return TRUE;
        }
        if (!bus.driver.empty() && !(bus.driver == kUsbfs && bus.claimant == c)) {
          if ((ifDriver && name != bus.driver) || (exceptDriver && name == bus.driver)) {
            RecordEvent("claim-refused", bus.driver);
            Complete(io, -1, EBUSY);
            return TRUE;
          }
          RecordEvent("driver-disconnect", bus.driver);
          bus.driver.clear();
          bus.claimant = nullptr;
        }
        Usable(c);
        Complete(io, 0, 0);
        return TRUE;
      }
      case USBDEVFS_SETCONFIGURATION: {
        Data v = Resolve(arg, 0, sizeof(unsigned));
        if (!v) break;
        unsigned n = 0;
        std::memcpy(&n, v.bytes(), sizeof n);
        if (n != 1) {
          Complete(io, -1, EINVAL);
        } else if (!bus.driver.empty() && bus.claimant != c) {
          Complete(io, -1, EBUSY);
        } else {
          Complete(io, 0, 0);
        }
        return TRUE;
      }
      case USBDEVFS_SETINTERFACE:
      case USBDEVFS_CLEAR_HALT:
      case USBDEVFS_RESETEP:
      case USBDEVFS_RESET:
        Complete(io, 0, 0);
        return TRUE;
      case USBDEVFS_GET_SPEED:
        Complete(io, kUsbSpeedFull, 0);
        return TRUE;
      default:
        Complete(io, -1, ENOTTY);
        return TRUE;
    }
    Complete(io, -1, EFAULT);
    return TRUE;
  }
};

ChipSim::ChipSim(ChipOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

ChipSim::~ChipSim() {
  Impl& m = *impl_;
  if (m.handler != nullptr) qel_chip_handler_detach(m.handler);
  {
    sync::MutexLock lock(m.mu);
    m.stopping = true;
    if (m.testbed != nullptr) m.PullOut();
  }
  m.wake.NotifyAll();
  if (m.timer.joinable()) m.timer.join();
  if (m.testbed != nullptr) g_object_unref(m.testbed);
  if (m.handler != nullptr) g_object_unref(m.handler);
  for (auto& [io, c] : m.urbs.clients) g_object_unref(c->io);
  m.urbs.clients.clear();
  for (int fd : m.bus.oldPipes) ::close(fd);
}

bool ChipSim::Start(std::string* error) {
  std::string ignored;
  std::string& err = error != nullptr ? *error : ignored;
  Impl& m = *impl_;
  sync::MutexLock lock(m.mu);
  if (m.testbed != nullptr) return true;
  const Options& d = m.opt.device;
  if (d.description.empty() || !SafeText(d.description) || !SafeText(d.serial)) {
    err = "description and serial must be printable ASCII without a backslash";
    return false;
  }
  if (!m.model.OpenLog(&err)) return false;
  if (!m.opt.controlLogPath.empty() && !m.controls.OpenFile(m.opt.controlLogPath, &err)) {
    return false;
  }
  m.testbed = umockdev_testbed_new();
  char* rootDir = umockdev_testbed_get_root_dir(m.testbed);
  m.root = rootDir;
  g_free(rootDir);
  m.calls.ioctl = &Impl::OnIoctl;
  m.calls.connected = &Impl::OnConnected;
  m.calls.vanished = &Impl::OnVanished;
  m.handler = qel_chip_handler_new(&m.calls, &m);
  // umockdev's preload library gives every open of a /dev path in a client a socket to the
  // node's handler, or else to this fallback one, and keeps that socket when the open failed.
  // Without the fallback such a stray socket stays unconnected, so a descriptor count can
  // tell the emulation's strays from the program's own descriptors.
  ::unlink((m.root + "/ioctl/_default").c_str());
  if (!m.PlugIn(kFirstDevNum, &err)) return false;
  m.timer = std::thread([&m] { m.RunTimer(); });
  return true;
}

void ChipSim::Unplug() {
  sync::MutexLock lock(impl_->mu);
  impl_->bus.replugAt.reset();
  impl_->PullOut();
}

bool ChipSim::Replug(std::string* error) {
  std::string ignored;
  sync::MutexLock lock(impl_->mu);
  impl_->bus.replugAt.reset();
  if (impl_->bus.plugged) return true;
  const bool ok = impl_->PlugIn(impl_->bus.plug.devNum + 1, error != nullptr ? error : &ignored);
  impl_->wake.NotifyOne();
  return ok;
}

bool ChipSim::Plugged() const {
  sync::MutexLock lock(impl_->mu);
  return impl_->bus.plugged;
}

std::string ChipSim::TestbedDir() const {
  return impl_->root;
}

std::string ChipSim::DevNode() const {
  sync::MutexLock lock(impl_->mu);
  return impl_->bus.plug.node;
}

int ChipSim::DevNum() const {
  sync::MutexLock lock(impl_->mu);
  return impl_->bus.plug.devNum;
}

std::vector<std::string> ChipSim::TestbedEnvironment() const {
  const char* old = std::getenv("LD_PRELOAD");
  std::string preload = kPreload;
  if (old != nullptr && *old != '\0' && std::strstr(old, "libumockdev-preload") == nullptr) {
    preload += std::string(":") + old;
  } else if (old != nullptr && std::strstr(old, "libumockdev-preload") != nullptr) {
    preload = old;
  }
  return {"LD_PRELOAD=" + preload, "UMOCKDEV_DIR=" + impl_->root};
}

void ChipSim::Send(const std::vector<std::uint8_t>& bytes) {
  sync::MutexLock lock(impl_->mu);
  impl_->clock.fifo.insert(impl_->clock.fifo.end(), bytes.begin(), bytes.end());
  impl_->Pump(Clock::now());
  impl_->wake.NotifyAll();
}

void ChipSim::SetFaults(const Faults& faults) {
  impl_->model.SetFaults(faults);
  sync::MutexLock lock(impl_->mu);
  if (impl_->bus.plugged) impl_->ApplyHeld(faults.busy);
}

std::vector<std::uint8_t> ChipSim::Memory() const {
  return impl_->model.Memory();
}

std::pair<std::uint8_t, std::uint8_t> ChipSim::Stamp() const {
  return impl_->model.Stamp();
}

int ChipSim::ResetCount() const {
  return impl_->model.ResetCount();
}

std::vector<Request> ChipSim::Requests() const {
  return impl_->model.Requests();
}

bool ChipSim::WaitForRequests(std::size_t n, std::chrono::milliseconds bound) const {
  return impl_->model.WaitForRequests(n, bound);
}

std::string ChipSim::SummaryJson(std::size_t from, std::size_t to) const {
  return impl_->model.SummaryJson(from, to);
}

std::string ChipSim::LogSummary(std::size_t from, std::size_t to) {
  return impl_->model.LogSummary(from, to);
}

std::vector<ControlRecord> ChipSim::ControlLog() const {
  sync::MutexLock lock(impl_->mu);
  return impl_->controls.Records();
}

unsigned ChipSim::LatencyMs() const {
  sync::MutexLock lock(impl_->mu);
  return impl_->clock.latencyMs;
}

bool ChipSim::KernelDriverBound() const {
  sync::MutexLock lock(impl_->mu);
  return impl_->bus.driver == kSerialDriver;
}

int ChipSim::OpenNodes() const {
  sync::MutexLock lock(impl_->mu);
  return static_cast<int>(impl_->urbs.clients.size());
}

ChipStats ChipSim::Stats() const {
  sync::MutexLock lock(impl_->mu);
  ChipStats s = impl_->clock.stats;
  s.latencyLateUsMean =
      s.latencyFlushes > 0 ? impl_->clock.lateUsSum / static_cast<double>(s.latencyFlushes) : 0;
  return s;
}

std::string ChipSim::StatsJson() const {
  const ChipStats s = Stats();
  const std::size_t exchanges = impl_->model.RequestCount();
  auto fixed = [](double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return std::string(buf);
  };
  const double mean = s.ioctls > 0 ? s.handlerUsTotal / static_cast<double>(s.ioctls) : 0;
  return "{\"chip\":true,\"ioctls\":" + std::to_string(s.ioctls) +
         ",\"empty_reaps\":" + std::to_string(s.emptyReaps) +
         ",\"urbs\":" + std::to_string(s.urbs) + ",\"handler_us_mean\":" + fixed(mean) +
         ",\"handler_us_max\":" + fixed(s.handlerUsMax) +
         ",\"handler_ms_total\":" + fixed(s.handlerUsTotal / 1000) +
         ",\"exchanges\":" + std::to_string(exchanges) + ",\"handler_us_per_exchange\":" +
         fixed(exchanges > 0 ? s.handlerUsTotal / static_cast<double>(exchanges) : 0) +
         ",\"latency_flushes\":" + std::to_string(s.latencyFlushes) +
         ",\"latency_late_us_mean\":" + fixed(s.latencyLateUsMean) +
         ",\"latency_late_us_max\":" + fixed(s.latencyLateUsMax) +
         ",\"latency_late_over_1ms\":" + std::to_string(s.latencyLateOver1ms) + "}";
}

namespace {

constexpr std::uint64_t kRootFileCaps = (1ull << CAP_DAC_OVERRIDE) | (1ull << CAP_DAC_READ_SEARCH);

bool ThreadCaps(__user_cap_data_struct (*data)[2], bool set) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(set ? SYS_capset : SYS_capget, &header, *data) == 0;
}

}  // namespace

ChipSim::WithoutRootOverride::WithoutRootOverride() {
  __user_cap_data_struct caps[2] = {};
  if (!ThreadCaps(&caps, false)) return;
  if ((caps[0].effective & kRootFileCaps) == 0) {
    ok_ = true;  // nothing to drop: not root, or already without
    return;
  }
  caps[0].effective &= ~static_cast<std::uint32_t>(kRootFileCaps);
  dropped_ = ok_ = ThreadCaps(&caps, true);
}

ChipSim::WithoutRootOverride::~WithoutRootOverride() {
  if (!dropped_) return;
  __user_cap_data_struct caps[2] = {};
  if (!ThreadCaps(&caps, false)) return;
  caps[0].effective |= static_cast<std::uint32_t>(kRootFileCaps) & caps[0].permitted;
  (void)ThreadCaps(&caps, true);
}

bool DropRootFileOverride() {
  if (::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 ||
      ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0) {
    return false;
  }
  __user_cap_data_struct caps[2] = {};
  if (!ThreadCaps(&caps, false)) return false;
  caps[0].effective &= ~static_cast<std::uint32_t>(kRootFileCaps);
  caps[0].permitted &= ~static_cast<std::uint32_t>(kRootFileCaps);
  caps[0].inheritable &= ~static_cast<std::uint32_t>(kRootFileCaps);
  return ThreadCaps(&caps, true);
}

void RunUnderUmockdev(int /*argc*/, char** argv) {
  const char* old = std::getenv("LD_PRELOAD");
  if (old != nullptr && std::strstr(old, "libumockdev-preload") != nullptr) return;
  std::string preload = kPreload;
  if (old != nullptr && *old != '\0') preload += std::string(":") + old;
  ::setenv("LD_PRELOAD", preload.c_str(), 1);
  // AddressSanitizer wants to be first among preloaded libraries; here it cannot be.
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string asanOptions = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "";
  asanOptions += "verify_asan_link_order=0";
  ::setenv("ASAN_OPTIONS", asanOptions.c_str(), 1);
  ::execv("/proc/self/exe", argv);
  std::fprintf(stderr, "cannot run under umockdev: %s\n", std::strerror(errno));
}

}  // namespace qel::sim

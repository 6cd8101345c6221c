// Real FTDI chips through libusb.
//
// One libusb context for the program, with one event thread of its own: it delivers the
// hot-plug events that keep the device list (so a count is no bus scan) and completes each
// open port's bulk IN transfer, of which exactly one is always in flight. Every byte a
// completed transfer carries goes into the port's buffer, so no timeout anywhere can drop data.
//
// The chip keeps its own line settings: the only vendor request sent is request 0 (reset at
// open, purge of the receive side on FT_ResetDevice). No baud rate, data characteristics, flow
// control, latency, modem control or bitmode request is ever made.
//
// A chip another program holds is left alone (docs/design-notes.md, "Detaching the serial
// driver"): one that another program has claimed refuses our claim, and one whose serial port
// is open is not detached from the kernel's serial driver. Either way the open fails, the
// search goes on, and standard error names the holder once.
#include <libusb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "d2xx/wire.h"
#include "linux_backends.h"
#include "sync/thread_annotations.h"
#include "sync/wake.h"
#include "warn.h"

namespace qel::d2xx {
namespace {

constexpr int kFtdiVendor = 0x0403;
// FT232/FT2232/FT4232/FT232H/FT230X.
constexpr int kFtdiProducts[] = {0x6001, 0x6010, 0x6011, 0x6014, 0x6015};
constexpr int kInterface = 0;
// Vendor request, host to device.
constexpr std::uint8_t kVendorOut = 0x40;
// FTDI vendor request 0 ("SIO reset"): value 0 resets the chip's port, 1 purges its receive
// buffer. wIndex is the 1-based port number.
constexpr std::uint8_t kSioReset = 0;
constexpr std::uint16_t kSioResetPort = 0;
constexpr std::uint16_t kSioPurgeRx = 1;
constexpr std::uint16_t kSioIndex = kInterface + 1;
constexpr int kPacketsPerTransfer = 8;
constexpr unsigned kControlTimeoutMs = 200;
constexpr auto kCancelBound = std::chrono::seconds(1);

bool IsFtdiProduct(int product) {
  return std::find(std::begin(kFtdiProducts), std::end(kFtdiProducts), product) !=
         std::end(kFtdiProducts);
}

// libusb takes 0 as "no limit"; ours means "do not wait", which is the shortest it can do.
unsigned UsbTimeout(DWORD ms) {
  return ms == 0 ? 1u : static_cast<unsigned>(std::min<DWORD>(ms, 1u << 30));
}

// A string descriptor (product, serial), read with a short bound (libusb's own helper waits a
// second).
bool ReadString(libusb_device_handle* h, std::uint8_t index, std::string* out) {
  if (index == 0) return false;
  unsigned char buf[255];
  int r = libusb_control_transfer(h, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                  LIBUSB_DT_STRING << 8, 0, buf, sizeof buf, kControlTimeoutMs);
  if (r < 4) return false;
  std::uint16_t lang = static_cast<std::uint16_t>(buf[2] | (buf[3] << 8));
  r = libusb_control_transfer(h, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                              static_cast<std::uint16_t>((LIBUSB_DT_STRING << 8) | index), lang,
                              buf, sizeof buf, kControlTimeoutMs);
  if (r < 2 || buf[1] != LIBUSB_DT_STRING) return false;
  int len = std::min<int>(r, buf[0]);
  out->clear();
  for (int i = 2; i + 1 < len; i += 2) {
    out->push_back(buf[i + 1] == 0 && buf[i] < 0x80 ? static_cast<char>(buf[i]) : '?');
  }
  return true;
}

// The chip's folder in sysfs, e.g. /sys/bus/usb/devices/1-1.4; empty when unknown.
std::string SysfsDir(libusb_device* dev) {
  std::uint8_t ports[8];
  int n = libusb_get_port_numbers(dev, ports, sizeof ports);
  if (n <= 0) return {};
  std::string dir = "/sys/bus/usb/devices/" + std::to_string(libusb_get_bus_number(dev)) + "-";
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on a chain of string +.
  for (int i = 0; i < n; ++i) {
    if (i) dir += '.';
    dir += std::to_string(ports[i]);
  }
  return dir;
}

// The first line of the chip's sysfs attribute `name` ("product", "serial"), which needs no
// access to the node; empty when unknown (a chip without a serial has no "serial").
std::string SysfsAttr(libusb_device* dev, const char* name) {
  std::string dir = SysfsDir(dev);
  std::string value;
  if (!dir.empty()) std::getline(std::ifstream(dir + "/" + name), value);
  return value;
}

// The sysfs name of the chip's interface ("1-2:1.0"); empty when unknown.
std::string InterfaceName(libusb_device* dev) {
  std::string dir = SysfsDir(dev);
  if (dir.empty()) return {};
  return dir.substr(dir.find_last_of('/') + 1) + ":1." + std::to_string(kInterface);
}

// The serial ports the kernel made for the chip's interface, as /dev paths.
std::vector<std::string> SerialPortsOf(libusb_device* dev) {
  std::string name = InterfaceName(dev);
  if (name.empty()) return {};
  std::vector<std::string> ttys;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/sys/bus/usb/devices/" + name, ec)) {
    std::string leaf = e.path().filename().string();
    if (leaf.starts_with("tty") && leaf != "tty") ttys.push_back("/dev/" + leaf);
  }
  // Some drivers put the port one level down, in a "tty" folder.
  for (const auto& e :
       std::filesystem::directory_iterator("/sys/bus/usb/devices/" + name + "/tty", ec)) {
    ttys.push_back("/dev/" + e.path().filename().string());
  }
  return ttys;
}

// The driver bound to the chip's interface ("usbfs" while a program has claimed it,
// "ftdi_sio" for the kernel's serial port); empty when none is.
std::string InterfaceDriverOf(libusb_device* dev) {
  std::string name = InterfaceName(dev);
  if (name.empty()) return {};
  std::error_code ec;
  const auto target = std::filesystem::read_symlink(SysfsDir(dev) + "/" + name + "/driver", ec);
  return ec ? std::string() : target.filename().string();
}

std::string UsbNodeOf(libusb_device* dev) {
  char path[64];
  std::snprintf(path, sizeof path, "/dev/bus/usb/%03u/%03u", unsigned{libusb_get_bus_number(dev)},
                unsigned{libusb_get_device_address(dev)});
  return path;
}

// "name (pid N)" of another process with an open descriptor on one of `nodes`, where /proc
// lets us see it; empty when none is seen. Files are compared by identity, not by name, so a
// node seen through another root (a test bed, a container) is still recognised.
std::string HolderOf(const std::vector<std::string>& nodes) {
  std::vector<std::pair<dev_t, ino_t>> ids;
  for (const auto& node : nodes) {
    struct stat st {};
    if (stat(node.c_str(), &st) == 0) ids.emplace_back(st.st_dev, st.st_ino);
  }
  if (ids.empty()) return {};
  std::error_code ec;
  const std::string self = std::to_string(getpid());
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    std::string pid = proc.path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit) || pid == self) continue;
    std::error_code fdEc;
    for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", fdEc)) {
      struct stat st {};
      if (stat(fd.path().c_str(), &st) != 0) continue;
      if (std::find(ids.begin(), ids.end(), std::make_pair(st.st_dev, st.st_ino)) == ids.end()) {
        continue;
      }
      std::string comm;
      std::ifstream(proc.path() / "comm") >> comm;
      return (comm.empty() ? "a program" : comm) + " (pid " + pid + ")";
    }
  }
  return {};
}

void SayHeld(const std::string& description, const std::vector<std::string>& nodes,
             const char* how) {
  std::string holder = HolderOf(nodes);
  WarnOnce("the " + description + " device is held by " +
           (holder.empty() ? std::string("another program") : holder) + " (" + how +
           "); close it to load");
}

// What to do without access: which seat-access rule is installed (the package's, or one put in
// by hand), or how to get one.
std::string NoPermissionHint() {
  for (const char* rule :
       {"/etc/udev/rules.d/60-qel-usb.rules", "/lib/udev/rules.d/60-qel-usb.rules",
        "/usr/lib/udev/rules.d/60-qel-usb.rules"}) {
    if (access(rule, F_OK) == 0) {
      return std::string("the udev rule ") + rule +
             " is installed: plug the device in again, and start the loader in the desktop "
             "session at the seat";
    }
  }
  return "the udev rule 60-qel-usb.rules is not installed: install the qel-loader package "
         "(it puts the rule in /lib/udev/rules.d/), or from the source tree "
         "sudo install -m 644 packaging/60-qel-usb.rules /etc/udev/rules.d/, then plug the "
         "device in again";
}

void WarnNoPermission() {
  WarnOnce("no permission to open the FTDI device; " + NoPermissionHint());
}

// What the in-flight read shares with the event thread. Apart from the port, so that a read the
// event thread never gives back (a chip that hangs the cancel) can keep it rather than free it.
struct ReadState {
  explicit ReadState(std::size_t size) : buffer(size) {}
  std::vector<std::uint8_t> buffer;  // the transfer's, touched by libusb only
  int packet = 64;
  sync::Mutex mu;
  sync::CondVar cv;
  std::vector<std::uint8_t> rx QEL_GUARDED_BY(mu);  // received, not yet filled into the front
  bool gone QEL_GUARDED_BY(mu) = false;
  sync::WakeFlag interrupt;  // Interrupt's; it notifies cv only while a fill sleeps
  bool inFlight QEL_GUARDED_BY(mu) = false;
  bool closing QEL_GUARDED_BY(mu) = false;  // no more resubmits
};

// Orders a new read before the event thread's first look at it in a way every checker sees
// (libusb's own hand-off is inside the library).
sync::Mutex& HandOff() {
  static sync::Mutex mu;
  return mu;
}

// On the event thread.
void LIBUSB_CALL OnRead(libusb_transfer* t) {
  { sync::MutexLock handOff(HandOff()); }
  auto* st = static_cast<ReadState*>(t->user_data);
  sync::MutexLock lock(st->mu);
  if (t->status == LIBUSB_TRANSFER_COMPLETED) {
    AppendFtdiInData({t->buffer, static_cast<std::size_t>(std::max(t->actual_length, 0))},
                     static_cast<std::size_t>(st->packet), &st->rx);
    if (!st->closing && libusb_submit_transfer(t) == 0) {
      if (!st->rx.empty()) st->cv.NotifyAll();
      return;
    }
    if (!st->closing) st->gone = true;
  } else if (t->status != LIBUSB_TRANSFER_CANCELLED) {
    st->gone = true;  // unplugged (NO_DEVICE), or the USB stack gave up on it
  }
  st->inFlight = false;
  // Under the lock: once it is released the closing thread may free the state.
  st->cv.NotifyAll();
}

class FtdiPort final : public Port {
 public:
  FtdiPort(libusb_device_handle* h, std::uint8_t inEp, std::uint8_t outEp, int packet)
      : h_(h),
        inEp_(inEp),
        outEp_(outEp),
        st_(new ReadState(static_cast<std::size_t>(packet * kPacketsPerTransfer))) {
    st_->packet = packet;
  }

  ~FtdiPort() override {
    bool givenBack = true;
    if (transfer_ != nullptr && Close()) {
      libusb_cancel_transfer(transfer_);
      const auto deadline = std::chrono::steady_clock::now() + kCancelBound;
      sync::MutexLock lock(st_->mu);
      while (st_->inFlight && st_->cv.WaitUntil(st_->mu, deadline)) {
      }
      givenBack = !st_->inFlight;
    }
    if (!givenBack) return;  // the event thread may still use it all: keep it
    if (transfer_ != nullptr) libusb_free_transfer(transfer_);
    delete st_;
    libusb_release_interface(h_, kInterface);  // hands the chip back to the serial driver
    libusb_close(h_);
  }
  FtdiPort(const FtdiPort&) = delete;
  FtdiPort& operator=(const FtdiPort&) = delete;

  // Starts the one read that is always in flight.
  bool Start() {
    sync::MutexLock handOff(HandOff());
    transfer_ = libusb_alloc_transfer(0);
    if (transfer_ == nullptr) return false;
    libusb_fill_bulk_transfer(transfer_, h_, inEp_, st_->buffer.data(),
                              static_cast<int>(st_->buffer.size()), &OnRead, st_, 0);
    sync::MutexLock lock(st_->mu);
    st_->inFlight = libusb_submit_transfer(transfer_) == 0;
    return st_->inFlight;
  }

  FT_STATUS Fill(std::vector<std::uint8_t>* out, DWORD ms) override {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    const sync::WakeFlag::Sleeping sleeping(st_->interrupt);
    sync::MutexLock lock(st_->mu);
    while (st_->rx.empty() && !st_->gone && !st_->interrupt.Pending() &&
           st_->cv.WaitUntil(st_->mu, deadline)) {
    }
    (void)st_->interrupt.Take();
    out->insert(out->end(), st_->rx.begin(), st_->rx.end());
    st_->rx.clear();
    return st_->gone ? FT_IO_ERROR : FT_OK;
  }

  FT_STATUS Write(const std::uint8_t* buf, DWORD n, DWORD ms, DWORD* written) override {
    int done = 0;
    int r = libusb_bulk_transfer(h_, outEp_, const_cast<std::uint8_t*>(buf), static_cast<int>(n),
                                 &done, UsbTimeout(ms));
    *written = static_cast<DWORD>(std::max(done, 0));
    if (r == 0 && *written == n) return FT_OK;
    if (r != 0 && r != LIBUSB_ERROR_TIMEOUT) MarkGone();  // a timeout leaves the device usable
    return FT_IO_ERROR;
  }

  FT_STATUS Purge() override {
    {
      sync::MutexLock lock(st_->mu);
      st_->rx.clear();
      if (st_->gone) return FT_IO_ERROR;
    }
    int r = libusb_control_transfer(h_, kVendorOut, kSioReset, kSioPurgeRx, kSioIndex, nullptr, 0,
                                    kControlTimeoutMs);
    if (r == LIBUSB_ERROR_NO_DEVICE || r == LIBUSB_ERROR_IO) MarkGone();
    return r < 0 ? FT_IO_ERROR : FT_OK;
  }

  // The lock is taken only to wake a sleeping fill: its look at the flag is then either
  // before this (and it is in the wait) or after (and it sees the flag).
  void Interrupt() override {
    if (st_->interrupt.Give() == sync::WakeFlag::kAwake) return;
    sync::MutexLock lock(st_->mu);
    st_->cv.NotifyAll();
  }

 private:
  void MarkGone() {
    sync::MutexLock lock(st_->mu);
    st_->gone = true;
    st_->cv.NotifyAll();
  }

  // No more resubmits; true while the read is still in flight (and must be cancelled).
  bool Close() {
    sync::MutexLock lock(st_->mu);
    st_->closing = true;
    return st_->inFlight;
  }

  libusb_device_handle* h_;
  std::uint8_t inEp_;
  std::uint8_t outEp_;
  ReadState* st_;  // owned; kept past the port only when its read was never given back
  libusb_transfer* transfer_ = nullptr;
};

// The bulk endpoints of interface 0 and the IN packet size; false when the chip has none.
bool FindEndpoints(libusb_device* dev, std::uint8_t* inEp, std::uint8_t* outEp, int* packet) {
  libusb_config_descriptor* config = nullptr;
  if (libusb_get_active_config_descriptor(dev, &config) != 0 &&
      libusb_get_config_descriptor(dev, 0, &config) != 0) {
    return false;
  }
  bool in = false;
  bool out = false;
  if (config->bNumInterfaces > kInterface && config->interface[kInterface].num_altsetting > 0) {
    const libusb_interface_descriptor& alt = config->interface[kInterface].altsetting[0];
    for (int i = 0; i < alt.bNumEndpoints; ++i) {
      const libusb_endpoint_descriptor& ep = alt.endpoint[i];
      if ((ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK) continue;
      if ((ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0) {
        *inEp = ep.bEndpointAddress;
        *packet = ep.wMaxPacketSize > kFtdiStatusBytes ? ep.wMaxPacketSize : 64;
        in = true;
      } else {
        *outEp = ep.bEndpointAddress;
        out = true;
      }
    }
  }
  libusb_free_config_descriptor(config);
  return in && out;
}

class FtdiBackend final : public Backend {
 public:
  DWORD Count() override {
    if (!Init()) return 0;
    if (!hotplug_) return static_cast<DWORD>(Scan().size());
    sync::MutexLock lock(devMu_);
    return static_cast<DWORD>(devices_.size());
  }

  FT_STATUS Open(std::string_view description, std::string_view serial,
                 std::unique_ptr<Port>* port) override {
    if (!Init()) return FT_DEVICE_NOT_FOUND;
    std::vector<libusb_device*> devices = hotplug_ ? Snapshot() : Scan();
    FT_STATUS result = FT_DEVICE_NOT_FOUND;
    for (libusb_device* dev : devices) {
      if (result != FT_OK) {
        FT_STATUS st = OpenOne(dev, description, serial, port);
        if (st != FT_DEVICE_NOT_FOUND) result = st;
      }
      libusb_unref_device(dev);
    }
    return result;
  }

  // From sysfs and /proc alone: nothing is opened, so a chip another program uses is not
  // disturbed.
  std::vector<DeviceInfo> List() override {
    if (!Init()) return {};
    std::vector<libusb_device*> devices = hotplug_ ? Snapshot() : Scan();
    std::vector<DeviceInfo> found;
    for (libusb_device* dev : devices) {
      DeviceInfo d;
      d.description = SysfsAttr(dev, "product");
      d.serial = SysfsAttr(dev, "serial");
      const std::string dir = SysfsDir(dev);
      d.location = "usb " + (dir.empty() ? std::to_string(libusb_get_bus_number(dev)) + ":" +
                                               std::to_string(libusb_get_device_address(dev))
                                         : dir.substr(dir.find_last_of('/') + 1));
      // Held: a program has claimed the interface (the kernel binds it to usbfs then), or
      // has the kernel's serial port open. Having the node open is not enough: a listing
      // tool, or an emulator, has it open too.
      const std::string node = UsbNodeOf(dev);
      if (access(node.c_str(), R_OK | W_OK) != 0) {
        d.state = DeviceInfo::State::NoPermission;
        d.detail = NoPermissionHint();
      } else if (std::string holder = HolderOf(SerialPortsOf(dev)); !holder.empty()) {
        d.state = DeviceInfo::State::Held;
        d.detail = std::move(holder);
      } else if (InterfaceDriverOf(dev) == "usbfs") {
        d.state = DeviceInfo::State::Held;
        d.detail = HolderOf({node});
      }
      found.push_back(std::move(d));
      libusb_unref_device(dev);
    }
    return found;
  }

  bool WatchChanges() override { return Init() && hotplug_; }

 private:
  FT_STATUS OpenOne(libusb_device* dev, std::string_view description, std::string_view serial,
                    std::unique_ptr<Port>* port) {
    libusb_device_descriptor d{};
    if (libusb_get_device_descriptor(dev, &d) != 0) return FT_DEVICE_NOT_FOUND;
    libusb_device_handle* h = nullptr;
    int r = libusb_open(dev, &h);
    if (r == LIBUSB_ERROR_ACCESS) {
      // Another FTDI chip the user may not open is none of ours: no hint for it.
      std::string product = SysfsAttr(dev, "product");
      if (!product.empty() && product != description) return FT_DEVICE_NOT_FOUND;
      WarnNoPermission();
      return FT_DEVICE_NOT_OPENED;
    }
    if (r != 0) return FT_DEVICE_NOT_OPENED;
    std::string product;
    if (!ReadString(h, d.iProduct, &product) || product != description) {
      libusb_close(h);
      return FT_DEVICE_NOT_FOUND;
    }
    if (std::string own;
        !serial.empty() && (!ReadString(h, d.iSerialNumber, &own) || own != serial)) {
      libusb_close(h);
      return FT_DEVICE_NOT_FOUND;
    }
    std::string name(description);
    // The serial driver is only detached while nobody uses the serial port it made: detaching
    // would take the chip from under that program.
    bool detach = libusb_kernel_driver_active(h, kInterface) == 1;
    if (detach) {
      std::vector<std::string> ttys = SerialPortsOf(dev);
      if (!HolderOf(ttys).empty()) {
        SayHeld(name, ttys, "its serial port is open");
        libusb_close(h);
        return FT_DEVICE_NOT_OPENED;
      }
      libusb_set_auto_detach_kernel_driver(h, 1);  // reattached when we release the interface
    }
    std::uint8_t inEp = 0, outEp = 0;
    int packet = 64;
    if (!FindEndpoints(dev, &inEp, &outEp, &packet)) {
      libusb_close(h);
      return FT_DEVICE_NOT_OPENED;
    }
    r = libusb_claim_interface(h, kInterface);
    if (r != 0) {
      if (r == LIBUSB_ERROR_BUSY) {
        std::vector<std::string> nodes = SerialPortsOf(dev);
        nodes.push_back(UsbNodeOf(dev));
        SayHeld(name, nodes, "it has claimed the chip");
      } else if (detach) {
        // The claim first takes the chip from the serial driver; the kernel refused that.
        WarnOnce("the kernel's serial driver (ftdi_sio) could not be detached from the " + name +
                 " device (" + libusb_error_name(r) +
                 "); unplug the device and plug it in again, or unload ftdi_sio");
      }
      libusb_close(h);
      return FT_DEVICE_NOT_OPENED;
    }
    r = libusb_control_transfer(h, kVendorOut, kSioReset, kSioResetPort, kSioIndex, nullptr, 0,
                                kControlTimeoutMs);
    auto p = std::make_unique<FtdiPort>(h, inEp, outEp, packet);  // owns h from here
    if (r < 0 || !p->Start()) return FT_DEVICE_NOT_OPENED;
    *port = std::move(p);
    return FT_OK;
  }

  // Sets up libusb, its event thread and the hot-plug watch once. False without libusb.
  bool Init() {
    sync::MutexLock lock(initMu_);
    if (tried_) return ctx_ != nullptr;
    tried_ = true;
    if (libusb_init(&ctx_) != 0) {
      ctx_ = nullptr;
      return false;
    }
    hotplug_ =
        libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) &&
        libusb_hotplug_register_callback(
            ctx_, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
            LIBUSB_HOTPLUG_ENUMERATE, kFtdiVendor, LIBUSB_HOTPLUG_MATCH_ANY,
            LIBUSB_HOTPLUG_MATCH_ANY, &FtdiBackend::OnHotplug, this, nullptr) == LIBUSB_SUCCESS;
    // Lives as long as the program, like the backend.
    std::thread([ctx = ctx_] {
      for (;;) libusb_handle_events(ctx);
    }).detach();
    return true;
  }

  // Referenced copies of the hot-plug list.
  std::vector<libusb_device*> Snapshot() {
    sync::MutexLock lock(devMu_);
    for (libusb_device* dev : devices_) libusb_ref_device(dev);
    return devices_;
  }

  // Without hot-plug: the FTDI devices on the bus now, referenced.
  std::vector<libusb_device*> Scan() {
    std::vector<libusb_device*> found;
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(ctx_, &list);
    for (ssize_t i = 0; i < n; ++i) {
      libusb_device_descriptor d{};
      if (libusb_get_device_descriptor(list[i], &d) == 0 && d.idVendor == kFtdiVendor &&
          IsFtdiProduct(d.idProduct)) {
        found.push_back(libusb_ref_device(list[i]));
      }
    }
    if (n >= 0) libusb_free_device_list(list, 1);
    return found;
  }

  // On the event thread, or in the registration for devices already attached.
  static int LIBUSB_CALL OnHotplug(libusb_context*, libusb_device* dev, libusb_hotplug_event event,
                                   void* selfPtr) {
    auto* self = static_cast<FtdiBackend*>(selfPtr);
    {
      sync::MutexLock lock(self->devMu_);
      auto& list = self->devices_;
      auto it = std::find(list.begin(), list.end(), dev);
      if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED) {
        libusb_device_descriptor d{};
        if (it == list.end() && libusb_get_device_descriptor(dev, &d) == 0 &&
            IsFtdiProduct(d.idProduct)) {
          list.push_back(libusb_ref_device(dev));
        }
      } else if (it != list.end()) {
        libusb_unref_device(*it);
        list.erase(it);
      }
    }
    NotifyDeviceChange();
    return 0;  // stay registered
  }

  sync::Mutex initMu_;
  bool tried_ QEL_GUARDED_BY(initMu_) = false;
  // Written once under initMu_, before any use: read after an Init without the lock.
  libusb_context* ctx_ = nullptr;
  bool hotplug_ = false;  // likewise

  sync::Mutex devMu_;
  std::vector<libusb_device*> devices_ QEL_GUARDED_BY(devMu_);  // each holds a reference
};

}  // namespace

std::shared_ptr<Backend> MakeFtdiBackend() {
  return std::make_shared<FtdiBackend>();
}

}  // namespace qel::d2xx

// Real FTDI chips through libftdi1 (1.5).
//
// The count comes from a list of attached FTDI devices that libusb hot-plug events keep up to
// date, so the link's 10 ms search poll costs one zero-timeout event check, not a bus scan.
// Without libusb or hot-plug support (no USB at all, as in a container) this backend counts 0
// and opens nothing, quietly.
#include <ftdi.h>
#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "backend.h"

namespace qel::d2xx {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFtdiVendor = 0x0403;
// What ftdi_usb_find_all(vendor 0, product 0) looks for: FT232/FT2232/FT4232/FT232H/FT230X.
constexpr int kFtdiProducts[] = {0x6001, 0x6010, 0x6011, 0x6014, 0x6015};
constexpr DWORD kDefaultTimeoutMs = 100;
constexpr int kChunk = 4096;

bool IsFtdiProduct(int product) {
  return std::find(std::begin(kFtdiProducts), std::end(kFtdiProducts), product) !=
         std::end(kFtdiProducts);
}

// libusb takes 0 as "no limit"; ours means "do not wait", which is the shortest it can do.
int UsbTimeout(DWORD ms) {
  return ms == 0 ? 1 : static_cast<int>(std::min<DWORD>(ms, 1u << 30));
}

// Whether the device cannot be opened for lack of permission (no udev rule for it).
bool AccessDenied(libusb_device* dev) {
  libusb_device_handle* h = nullptr;
  int r = libusb_open(dev, &h);
  if (r == 0) libusb_close(h);
  return r == LIBUSB_ERROR_ACCESS;
}

void WarnNoPermissionOnce() {
  static std::atomic<bool> warned{false};
  if (!warned.exchange(true)) {
    std::fputs(
        "qel-loader: no permission to open the FTDI device; install "
        "packaging/60-qel-usb.rules into /etc/udev/rules.d/ and plug the device in again\n",
        stderr);
  }
}

class FtdiPort final : public Port {
 public:
  explicit FtdiPort(ftdi_context* ftdi) : ftdi_(ftdi) {
    ftdi_->usb_read_timeout = static_cast<int>(kDefaultTimeoutMs);
    ftdi_->usb_write_timeout = static_cast<int>(kDefaultTimeoutMs);
  }
  ~FtdiPort() override {
    ftdi_usb_close(ftdi_);  // hands the chip back to the kernel's serial driver
    ftdi_free(ftdi_);
  }
  FtdiPort(const FtdiPort&) = delete;
  FtdiPort& operator=(const FtdiPort&) = delete;

  FT_STATUS SetTimeouts(DWORD read_ms, DWORD write_ms) override {
    read_ms_ = read_ms;
    ftdi_->usb_write_timeout = UsbTimeout(write_ms);
    return FT_OK;
  }

  FT_STATUS Purge() override {
    rx_.Clear();
    if (gone_) return FT_IO_ERROR;
    if (ftdi_tciflush(ftdi_) < 0) {
      gone_ = true;
      return FT_IO_ERROR;
    }
    return FT_OK;
  }

  FT_STATUS QueueStatus(DWORD* count) override {
    // libftdi has no queue query: one short bulk read into the read-ahead buffer stands in.
    if (rx_.Empty() && !gone_) FillOnce(1);
    if (rx_.Empty() && gone_) return FT_IO_ERROR;
    *count = static_cast<DWORD>(rx_.Size());
    return FT_OK;
  }

  FT_STATUS Read(std::uint8_t* buf, DWORD n, DWORD* got) override {
    auto deadline = Clock::now() + std::chrono::milliseconds(read_ms_);
    DWORD done = static_cast<DWORD>(rx_.Take(buf, n));
    while (done < n && !gone_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      FillOnce(static_cast<DWORD>(left.count()));
      done += static_cast<DWORD>(rx_.Take(buf + done, n - done));
    }
    *got = done;
    return done == 0 && n > 0 && gone_ ? FT_IO_ERROR : FT_OK;
  }

  FT_STATUS Write(const std::uint8_t* buf, DWORD n, DWORD* written) override {
    *written = 0;
    if (gone_) return FT_IO_ERROR;
    int r = ftdi_write_data(ftdi_, buf, static_cast<int>(n));
    if (r < 0) {
      if (r != LIBUSB_ERROR_TIMEOUT) gone_ = true;
      return FT_IO_ERROR;
    }
    *written = static_cast<DWORD>(r);
    return *written == n ? FT_OK : FT_IO_ERROR;
  }

  FT_STATUS WaitRx(DWORD ms) override {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (rx_.Empty() && !gone_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      FillOnce(static_cast<DWORD>(left.count()));
    }
    return FT_OK;
  }

 private:
  // One bulk read of what the chip holds; the chip answers within its latency timer even when
  // it has nothing, so `ms` only bounds a misbehaving device.
  void FillOnce(DWORD ms) {
    std::uint8_t chunk[kChunk];
    ftdi_->usb_read_timeout = UsbTimeout(ms);
    int r = ftdi_read_data(ftdi_, chunk, kChunk);
    if (r > 0) {
      rx_.Append(chunk, static_cast<std::size_t>(r));
    } else if (r < 0 && r != LIBUSB_ERROR_TIMEOUT) {
      gone_ = true;  // unplugged, or the USB stack gave up on it
    }
  }

  ftdi_context* ftdi_;
  RxBuffer rx_;
  bool gone_ = false;
  DWORD read_ms_ = kDefaultTimeoutMs;
};

class FtdiBackend final : public Backend {
 public:
  DWORD Count() override {
    std::lock_guard lock(mu_);
    if (!Init()) return 0;
    timeval zero{0, 0};
    // Hot-plug callbacks run inside this call, on this thread, under mu_.
    libusb_handle_events_timeout_completed(ctx_, &zero, nullptr);
    return static_cast<DWORD>(devices_.size());
  }

  FT_STATUS Open(std::string_view description, std::unique_ptr<Port>* port) override {
    if (Count() == 0) return FT_DEVICE_NOT_FOUND;  // no scan while nothing is attached

    ftdi_context* ftdi = ftdi_new();
    if (ftdi == nullptr) return FT_DEVICE_NOT_OPENED;
    // Detach the kernel's serial driver while we hold the chip, reattach it at close, so the
    // host application gets its serial port back.
    ftdi->module_detach_mode = AUTO_DETACH_REATACH_SIO_MODULE;

    ftdi_device_list* list = nullptr;
    if (ftdi_usb_find_all(ftdi, &list, 0, 0) < 0) {
      ftdi_free(ftdi);
      return FT_DEVICE_NOT_FOUND;
    }
    bool present = false;
    bool denied = false;
    FT_STATUS result = FT_DEVICE_NOT_FOUND;
    for (ftdi_device_list* p = list; p != nullptr; p = p->next) {
      char desc[256] = {};
      // Only the description: in 1.5 asking for a serial the chip lacks fails the whole call.
      if (ftdi_usb_get_strings2(ftdi, p->dev, nullptr, 0, desc, sizeof desc, nullptr, 0) < 0) {
        denied = denied || AccessDenied(p->dev);
        continue;
      }
      if (description != desc) continue;
      present = true;
      if (ftdi_usb_open_dev(ftdi, p->dev) == 0) {
        result = FT_OK;
        break;
      }
      denied = denied || AccessDenied(p->dev);  // else held by another program
    }
    ftdi_list_free(&list);
    if (result == FT_OK) {
      *port = std::make_unique<FtdiPort>(ftdi);
      return FT_OK;
    }
    ftdi_free(ftdi);
    if (denied) WarnNoPermissionOnce();
    return present || denied ? FT_DEVICE_NOT_OPENED : FT_DEVICE_NOT_FOUND;
  }

 private:
  // Sets up libusb and the hot-plug watch once. False when either is unavailable.
  bool Init() {
    if (tried_) return ctx_ != nullptr;
    tried_ = true;
    if (libusb_init(&ctx_) != 0) {
      ctx_ = nullptr;
      return false;
    }
    if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) ||
        libusb_hotplug_register_callback(
            ctx_, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
            LIBUSB_HOTPLUG_ENUMERATE, kFtdiVendor, LIBUSB_HOTPLUG_MATCH_ANY,
            LIBUSB_HOTPLUG_MATCH_ANY, &FtdiBackend::OnHotplug, this, nullptr) != LIBUSB_SUCCESS) {
      libusb_exit(ctx_);
      ctx_ = nullptr;
      return false;
    }
    return true;
  }

  // Called by libusb from inside Count's event check, or from the registration (existing
  // devices) in Init: both with mu_ held.
  static int LIBUSB_CALL OnHotplug(libusb_context*, libusb_device* dev, libusb_hotplug_event event,
                                   void* self_ptr) {
    auto* self = static_cast<FtdiBackend*>(self_ptr);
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
    return 0;  // stay registered
  }

  std::mutex mu_;
  bool tried_ = false;                   // guarded by mu_
  libusb_context* ctx_ = nullptr;        // guarded by mu_
  std::vector<libusb_device*> devices_;  // guarded by mu_; each holds a reference
};

}  // namespace

std::unique_ptr<Backend> MakeFtdiBackend() {
  return std::make_unique<FtdiBackend>();
}

}  // namespace qel::d2xx

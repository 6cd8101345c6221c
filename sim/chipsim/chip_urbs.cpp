// The emulated chip: the URB queue and the ioctls that fill and reap it.
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "chip_inside.h"

namespace qel::sim {

void ChipSim::Impl::Finish(const std::shared_ptr<Urb>& u) QEL_REQUIRES(mu) {
  Client* c = u->owner;
  c->done.push_back(u);
  if (c->parkedReap != nullptr) {
    UMockdevIoctlClient* io = std::exchange(c->parkedReap, nullptr);
    Data arg = std::move(c->parkedArg);
    Deliver(c, io, arg.get());
  }
  UpdatePoll();
}

void ChipSim::Impl::Deliver(Client* c, UMockdevIoctlClient* io, UMockdevIoctlData* arg)
    QEL_REQUIRES(mu) {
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

bool ChipSim::Impl::Usable(Client* c) QEL_REQUIRES(mu) {
  if (bus.driver == kUsbfs && bus.claimant == c) return true;
  if (!bus.driver.empty()) return false;
  bus.driver = kUsbfs;
  bus.claimant = c;
  RecordEvent("claim");
  return true;
}

void ChipSim::Impl::ToDevice(std::span<const std::uint8_t> bytes) QEL_REQUIRES(mu) {
  if (model.Receive(bytes, &clock.reader, &clock.pending)) {
    const int after = model.CurrentFaults().replugAfterMs;
    PullOut();
    if (after >= 0) bus.replugAt = Clock::now() + std::chrono::milliseconds(after);
  }
}

bool ChipSim::Impl::Control(const chip::SetupPacket& s, std::vector<std::uint8_t>* reply)
    QEL_REQUIRES(mu) {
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

gboolean ChipSim::Impl::Submit(Client* c, UMockdevIoctlClient* io, UMockdevIoctlData* arg)
    QEL_REQUIRES(mu) {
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

gboolean ChipSim::Impl::Discard(Client* c, UMockdevIoctlClient* io, UMockdevIoctlData* arg)
    QEL_REQUIRES(mu) {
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

gboolean ChipSim::Impl::SyncControl(UMockdevIoctlClient* io, UMockdevIoctlData* arg)
    QEL_REQUIRES(mu) {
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

gboolean ChipSim::Impl::SyncBulk(Client* c, UMockdevIoctlClient* io, UMockdevIoctlData* arg)
    QEL_REQUIRES(mu) {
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

Client* ChipSim::Impl::ClientOf(UMockdevIoctlClient* io) QEL_REQUIRES(mu) {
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

void ChipSim::Impl::OnVanished(void* self, UMockdevIoctlClient* io) {
  static_cast<Impl*>(self)->Forget(io);
}

void ChipSim::Impl::Forget(UMockdevIoctlClient* io) {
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

void ChipSim::Impl::OnConnected(void* self, UMockdevIoctlClient* io) {
  auto* impl = static_cast<Impl*>(self);
  sync::MutexLock lock(impl->mu);
  impl->ClientOf(io);
}

void ChipSim::Impl::PreRead(UMockdevIoctlClient* io) {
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

gboolean ChipSim::Impl::OnIoctl(void* self, UMockdevIoctlClient* io) {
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

gboolean ChipSim::Impl::Dispatch(UMockdevIoctlClient* io) QEL_REQUIRES(mu) {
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
      const std::uint32_t v = USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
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
}  // namespace qel::sim

// The emulated chip: the chip's stays on the bus, who holds its interface, and the poll signal.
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

void ChipSim::Impl::FillPipe(int fd) {
  static const std::uint8_t page[kPipePage] = {};
  while (::write(fd, page, sizeof page) > 0) {
  }
}

void ChipSim::Impl::SetReady(bool want) QEL_REQUIRES(mu) {
  if (bus.plug.pipe < 0 || want == bus.plug.ready) return;
  static std::uint8_t page[kPipePage];
  ssize_t n =
      want ? ::read(bus.plug.pipe, page, sizeof page) : ::write(bus.plug.pipe, page, sizeof page);
  if (n == static_cast<ssize_t>(kPipePage)) bus.plug.ready = want;
}

void ChipSim::Impl::UpdatePoll() QEL_REQUIRES(mu) {
  bool any = false;
  for (auto& [io, c] : urbs.clients) {
    if (c->plug == bus.plug.number && !c->done.empty()) any = true;
  }
  SetReady(any || !bus.plugged);
}

std::string ChipSim::Impl::Record(int devNum) const {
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

bool ChipSim::Impl::PlugIn(int devNum, std::string* error) QEL_REQUIRES(mu) {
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

void ChipSim::Impl::ApplyHeld(bool held) QEL_REQUIRES(mu) {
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

void ChipSim::Impl::PullOut() QEL_REQUIRES(mu) {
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
}  // namespace qel::sim

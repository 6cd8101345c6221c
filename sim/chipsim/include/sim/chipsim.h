// An emulated FT232R in a umockdev testbed: the chip's sysfs entry and descriptors and a
// usbdevfs ioctl handler, with the simulated QEL device (bootloader and fault switches, as in
// qel-devsim) behind its UART. Every layer above the kernel is the real one: a program run
// with the testbed's environment (TestbedEnvironment) finds the chip through libusb and
// libftdi as it would find the hardware.
//
// The chip answers its control requests (descriptors, configuration, the FTDI vendor requests)
// and records each in the control log; its bulk IN endpoint behaves as the chip's does: every
// 64-byte packet starts with the two modem-status bytes, data goes out when 62 bytes wait or
// the latency timer (16 ms unless set) runs out, and with nothing waiting an IN transfer ends
// with the status bytes alone once per latency period.
//
// The ioctls are served on the testbed's own GLib main loop thread, the chip's timers on a
// thread of this object; every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/devsim.h"

namespace qel::sim {

struct ChipOptions {
  // Description (the chip's product string), serial, version stamp, faults and the device log.
  // faults.busy: another program holds the chip (its interface is claimed through usbfs).
  Options device;
  std::string controlLogPath;  // JSON lines, one per control request and usbfs event
  bool kernelDriver = false;   // the kernel's serial driver (ftdi_sio) is bound at start
  bool noAccess = false;       // the node's mode is 0000 (see ChipSim::WithoutRootOverride)
};

// One control request as it reached the chip, or a usbfs event (bRequest = -1; then `name`
// is "claim", "release", "claim-refused", "driver-disconnect", "driver-connect",
// "unplug" or "plug").
struct ControlRecord {
  std::int64_t timeMs = 0;
  int bmRequestType = -1;
  int bRequest = -1;
  int wValue = 0;
  int wIndex = 0;
  int wLength = 0;
  std::string name;
  bool lineSetting = false;  // modem control, flow, baud rate, data, latency timer or bitmode
};

// The handler's own cost and the chip's timing, for the summary.
struct ChipStats {
  std::uint64_t ioctls = 0;
  std::uint64_t emptyReaps = 0;  // REAPURBNDELAY with nothing done (EAGAIN)
  std::uint64_t urbs = 0;
  double handlerUsTotal = 0;  // time spent inside the handler, all ioctls
  double handlerUsMax = 0;
  std::uint64_t latencyFlushes = 0;  // IN packets sent because the latency timer ran out
  double latencyLateUsMean = 0;      // how long after the timer ran out they were sent
  double latencyLateUsMax = 0;
  std::uint64_t latencyLateOver1ms = 0;  // of those, sent more than 1 ms after the timer
};

class ChipSim {
 public:
  explicit ChipSim(ChipOptions options);
  ~ChipSim();
  ChipSim(const ChipSim&) = delete;
  ChipSim& operator=(const ChipSim&) = delete;

  // Creates the testbed and plugs the chip in. False with the reason when the testbed or a
  // log cannot be made. Sets UMOCKDEV_DIR in this process's environment (umockdev does). The
  // process must run under umockdev's preload library (RunUnderUmockdev): umockdev sends the
  // chip's add and remove events only from there.
  bool Start(std::string* error);

  // The chip leaves: transfers in flight end (-ESHUTDOWN), every further call on an open
  // node fails with ENODEV, the node and the sysfs entry go. Cancels a pending fault replug.
  void Unplug();
  // Back under the next device number.
  bool Replug(std::string* error);
  bool Plugged() const;

  std::string TestbedDir() const;  // the UMOCKDEV_DIR of a program that should see the chip
  std::string DevNode() const;     // /dev/bus/usb/001/NNN of the current plug
  int DevNum() const;
  // LD_PRELOAD and UMOCKDEV_DIR for a child process, as "NAME=value".
  std::vector<std::string> TestbedEnvironment() const;

  // Bytes the device sends unasked, behind what it already sends: they reach the host as the
  // chip's IN data, with its status bytes and latency timer.
  void Send(const std::vector<std::uint8_t>& bytes);

  // The device behind the chip, as qel::sim::Device has it.
  void SetFaults(const Faults& faults);
  std::vector<std::uint8_t> Memory() const;
  std::pair<std::uint8_t, std::uint8_t> Stamp() const;
  int ResetCount() const;
  // Requests() and ControlLog() are the whole histories only with device.keepRequests (the
  // default; qel-chipsim turns it off and keeps its --control-log file as the record).
  std::vector<Request> Requests() const;
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds bound) const;
  std::string SummaryJson(std::size_t from, std::size_t to) const;
  std::string LogSummary(std::size_t from, std::size_t to);

  std::vector<ControlRecord> ControlLog() const;
  unsigned LatencyMs() const;  // as the host last set it (16 at plug)
  bool KernelDriverBound() const;
  // Opens of the node not closed yet (of any plug).
  int OpenNodes() const;
  ChipStats Stats() const;
  // {"chip":true,"ioctls":..,"empty_reaps":..,"handler_us_mean":..,...}
  std::string StatsJson() const;

  // The node of a chip with noAccess has mode 0000. Root opens it anyway (CAP_DAC_OVERRIDE),
  // so a test that wants the kernel's refusal drops that capability (and
  // CAP_DAC_READ_SEARCH) from the calling thread's effective set while this lives.
  class WithoutRootOverride {
   public:
    WithoutRootOverride();
    ~WithoutRootOverride();
    WithoutRootOverride(const WithoutRootOverride&) = delete;
    WithoutRootOverride& operator=(const WithoutRootOverride&) = delete;
    bool ok() const { return ok_; }

   private:
    bool ok_ = false;
    bool dropped_ = false;
  };

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// For a program that runs a ChipSim in its own process: when the umockdev preload library is
// not loaded yet, re-executes the program with it (and returns only on failure). Call first in
// main.
void RunUnderUmockdev(int argc, char** argv);

// Drops CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH for good from this process and whatever it
// executes next (the bounding set), so a command run by root meets the node's mode as a user
// would. False when the process may not change its capabilities.
bool DropRootFileOverride();

}  // namespace qel::sim

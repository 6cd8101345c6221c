// The emulated chip: its clock, which moves replies into the chip and serves the IN endpoint.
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

// Due replies go in first, so a read served in the same pass can already carry them. Overdue
// synchronous reads then fail, and what is left in the queue is served oldest first.
void ChipSim::Impl::Pump(Clock::time_point now) QEL_REQUIRES(mu) {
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
    // Room is zero only for a zero-length transfer, since a filled one ends as soon as its last
    // byte is staged.
    bool ends = room == 0;
    if (p) {
      if (!full) {
        // Late against the timer only while a transfer was waiting for it.
        const auto from = std::max(clock.latencyDue, t.since);
        // With the timer due at 16 ms, a transfer submitted at 20 ms and served at 20.3 ms counts
        // as 300 us late, not 4300.
        const double lateUs = std::chrono::duration<double, std::micro>(now - from).count();
        ++clock.stats.latencyFlushes;
        clock.lateUsSum += lateUs;
        clock.stats.latencyLateUsMax = std::max(clock.stats.latencyLateUsMax, lateUs);
        if (lateUs > 1000) ++clock.stats.latencyLateOver1ms;
      }
      // Any packet restarts the latency timer, a full one too.
      clock.latencyDue = now + std::chrono::milliseconds(clock.latencyMs);
      t.Staged().insert(t.Staged().end(), p->bytes.begin(), p->bytes.end());
      // A short packet ends the transfer even with room left; after a full-size one the transfer
      // stays in front for the next packet.
      ends = p->overflow || p->bytes.size() < chip::kPacketSize || t.Staged().size() == t.Length();
    }
    if (!ends) continue;
    // Moved out before the pop, which destroys the element t refers to.
    InTransfer done = std::move(t);
    urbs.ins.pop_front();
    const int status = p && p->overflow ? -EOVERFLOW : 0;
    if (done.urb) {
      // An URB's bytes stay staged until it is reaped; a synchronous read gets them now, because
      // completing it ends the client's call.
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

std::optional<Clock::time_point> ChipSim::Impl::NextWake() const QEL_REQUIRES(mu) {
  std::optional<Clock::time_point> next;
  auto take = [&next](Clock::time_point t) {
    if (!next || t < *next) next = t;
  };
  if (!clock.pending.empty()) take(clock.pending.front().due);
  // Counted only while a transfer waits: with none, nothing moves latencyDue on, and once past it
  // would wake the timer thread without pause.
  if (!urbs.ins.empty()) take(clock.latencyDue);
  for (const InTransfer& t : urbs.ins) {
    if (t.sync && t.sync->deadline) take(*t.sync->deadline);
  }
  if (bus.replugAt) take(*bus.replugAt);
  return next;
}

void ChipSim::Impl::RunTimer() {
  // Timers should fire when they say, not when the kernel's slack lets them.
  (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  sync::MutexLock lock(mu);
  while (!stopping) {
    const auto now = Clock::now();
    if (bus.replugAt && *bus.replugAt <= now) {
      // Cleared before the attempt, so a failure is reported once; left set, its past time would
      // end every later wait at once.
      bus.replugAt.reset();
      std::string error;
      if (!bus.plugged && !PlugIn(bus.plug.devNum + 1, &error)) {
        std::fprintf(stderr, "qel-chipsim: cannot plug in again: %s\n", error.c_str());
      }
    }
    Pump(now);
    // Worked out anew on each pass, as the wait releases mu and the queues may change meanwhile.
    std::optional<Clock::time_point> next = NextWake();
    if (next) {
      (void)wake.WaitUntil(mu, *next);
    } else {
      wake.Wait(mu);
    }
  }
}
}  // namespace qel::sim

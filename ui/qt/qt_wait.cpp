#include "qt_wait.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <algorithm>
#include <climits>
#include <cstdint>

namespace qel::ui {
namespace {

// Where a wait sleeps, so that Wake() ends that sleep and no other.
enum SleepIn : int { kAwake, kInGlibPoll, kInDispatcher };

// Either the sleeper sees a Wake() that came meanwhile or that Wake() sees the sleep and ends
// it (both sequentially consistent), so none is missed. A wake for a sleep that then did not
// happen is left in wakeFd and ends the next one early, once.
class Sleeping {
 public:
  Sleeping(std::atomic<int>& in, SleepIn where, const std::atomic<bool>& wakePending) : in_(in) {
    in_.store(where, std::memory_order_seq_cst);
    woken_ = wakePending.load(std::memory_order_seq_cst);
  }
  ~Sleeping() { in_.store(kAwake, std::memory_order_seq_cst); }
  Sleeping(const Sleeping&) = delete;
  Sleeping& operator=(const Sleeping&) = delete;
  bool Woken() const { return woken_; }

 private:
  std::atomic<int>& in_;
  bool woken_ = false;
};

// One pass of the GLib loop with a bound of our own on its sleep: the sleep ends on any of the
// loop's sources (window events, posted calls, Qt's timers), on the wake-up eventfd or at the
// bound, and what is ready is then handled. A timer per wait would cost a registration and a
// removal each time. The caller holds the context.
void GlibPass(GMainContext* context, std::vector<GPollFD>& fds, int wakeFd,
              std::atomic<int>& sleepingIn, const std::atomic<bool>& wakePending, unsigned ms) {
  gint priority = G_PRIORITY_DEFAULT;
  g_main_context_prepare(context, &priority);
  gint timeout = -1;
  gint n = 0;
  for (;;) {
    n = g_main_context_query(context, priority, &timeout, fds.data(),
                             static_cast<gint>(fds.size()));
    if (n < static_cast<gint>(fds.size())) break;
    fds.resize(static_cast<std::size_t>(n) + 1);  // and one for the wake-up
  }
  const auto bound = static_cast<gint>(std::min<unsigned>(ms, INT_MAX));
  if (timeout < 0 || timeout > bound) timeout = bound;
  GPollFD& wake = fds[static_cast<std::size_t>(n)];
  wake = {wakeFd, G_IO_IN, 0};
  {
    const Sleeping sleeping(sleepingIn, kInGlibPoll, wakePending);
    if (sleeping.Woken()) timeout = 0;
    (void)g_main_context_get_poll_func(context)(fds.data(), static_cast<guint>(n) + 1, timeout);
  }
  if (wake.revents & G_IO_IN) {
    std::uint64_t count = 0;
    (void)!read(wakeFd, &count, sizeof count);  // non-blocking: only empties the counter
  }
  // The loop's own descriptors only; a handler dispatched here may wait again and reuse fds.
  if (g_main_context_check(context, priority, fds.data(), n)) g_main_context_dispatch(context);
}

}  // namespace

QtWait::QtWait() {
  deadline_.setSingleShot(true);
  deadline_.setTimerType(Qt::PreciseTimer);
  dispatcher_ = QAbstractEventDispatcher::instance();
  // Qt's GLib dispatcher runs the window thread on the default context.
  if (dispatcher_ && dispatcher_->inherits("QEventDispatcherGlib")) {
    glib_ = g_main_context_default();
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
}

QtWait::~QtWait() {
  if (wakeFd_ >= 0) close(wakeFd_);
}

void QtWait::Wait(unsigned ms) {
  if (wakePending_.exchange(false, std::memory_order_acq_rel)) return;
  if (ms == 0) return;
  // The context is the window thread's own; it could only fail to be held if another thread
  // ran the default context, and then Qt's own wait is used.
  if (glib_ && wakeFd_ >= 0 && g_main_context_acquire(glib_)) {
    GlibPass(glib_, pollFds_, wakeFd_, sleepingIn_, wakePending_, ms);
    g_main_context_release(glib_);
  } else {
    // The deadline is one more event source: the dispatcher sleeps until it, a posted call,
    // Wake() (dispatcher wake-up) or any window event, and then returns.
    const Sleeping sleeping(sleepingIn_, kInDispatcher, wakePending_);
    if (!sleeping.Woken()) {
      deadline_.start(static_cast<int>(std::min<unsigned>(ms, INT_MAX)));
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
      deadline_.stop();
    }
  }
  // A Wake() that arrived during this wait is used up; one that comes later ends the next.
  wakePending_.store(false, std::memory_order_release);
}

void QtWait::Wake() {
  wakePending_.store(true, std::memory_order_seq_cst);
  switch (sleepingIn_.load(std::memory_order_seq_cst)) {
    case kInGlibPoll: {
      const std::uint64_t one = 1;
      (void)!write(wakeFd_, &one, sizeof one);
      break;
    }
    case kInDispatcher:
      if (dispatcher_) dispatcher_->wakeUp();
      break;
    default:  // not asleep: the flag alone ends the next wait
      break;
  }
}

}  // namespace qel::ui

#include "qt_wait.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <algorithm>
#include <climits>

namespace qel::ui {
namespace {

// Where a wait sleeps, so that Wake() ends that sleep and no other. A wake for a sleep that
// then did not happen is left in the event and ends the next one early, once.
enum SleepIn : int { kInGlibPoll = 1, kInDispatcher };

// One pass of the GLib loop with a bound of our own on its sleep: the sleep ends on any of the
// loop's sources (window events, posted calls, Qt's timers), on the wake-up event or at the
// bound, and what is ready is then handled. A timer per wait would cost a registration and a
// removal each time. The caller holds the context.
void GlibPass(GMainContext* context, std::vector<GPollFD>& fds, sync::Event& wakeEvent,
              sync::WakeFlag& wake, unsigned ms) {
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
  GPollFD& woken = fds[static_cast<std::size_t>(n)];
  woken = {wakeEvent.native(), G_IO_IN, 0};
  {
    const sync::WakeFlag::Sleeping sleeping(wake, kInGlibPoll);
    if (sleeping.Woken()) timeout = 0;
    (void)g_main_context_get_poll_func(context)(fds.data(), static_cast<guint>(n) + 1, timeout);
  }
  if (woken.revents & G_IO_IN) (void)wakeEvent.Take();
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
    wakeEvent_.emplace();
    if (!wakeEvent_->ok()) wakeEvent_.reset();
  }
}

QtWait::~QtWait() = default;

void QtWait::Wait(unsigned ms) {
  if (wake_.Take()) return;
  if (ms == 0) return;
  // The context is the window thread's own; it could only fail to be held if another thread
  // ran the default context, and then Qt's own wait is used.
  if (glib_ && wakeEvent_ && g_main_context_acquire(glib_)) {
    GlibPass(glib_, pollFds_, *wakeEvent_, wake_, ms);
    g_main_context_release(glib_);
  } else {
    // The deadline is one more event source: the dispatcher sleeps until it, a posted call,
    // Wake() (dispatcher wake-up) or any window event, and then returns.
    const sync::WakeFlag::Sleeping sleeping(wake_, kInDispatcher);
    if (!sleeping.Woken()) {
      deadline_.start(static_cast<int>(std::min<unsigned>(ms, INT_MAX)));
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
      deadline_.stop();
    }
  }
  // A Wake() that arrived during this wait is used up; one that comes later ends the next.
  (void)wake_.Take();
}

void QtWait::Wake() {
  switch (wake_.Give()) {
    case kInGlibPoll:
      wakeEvent_->Signal();
      break;
    case kInDispatcher:
      if (dispatcher_) dispatcher_->wakeUp();
      break;
    default:  // not asleep: the flag alone ends the next wait
      break;
  }
}

}  // namespace qel::ui

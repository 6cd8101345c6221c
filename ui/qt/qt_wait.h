// The window thread's wait for a message (the toolkit's WaitMessage), which Wake ends from any
// thread. Under Qt's GLib dispatcher it is one pass of the GLib loop with a bound of its own and
// a wake-up eventfd beside the loop's sources; under another dispatcher, Qt's own wait with a
// deadline timer.
#pragma once

#include <glib.h>

#include <QAbstractEventDispatcher>
#include <QTimer>
#include <optional>
#include <vector>

#include "sync/wake.h"

namespace qel::ui {

class QtWait {
 public:
  // On the window thread, once the QApplication exists.
  QtWait();
  ~QtWait();
  QtWait(const QtWait&) = delete;
  QtWait& operator=(const QtWait&) = delete;

  // Sleeps until a window event, a posted call, Wake() or ms have passed, and handles what is
  // ready before it returns. Returns at once if a Wake() came since the last wait.
  void Wait(unsigned ms);
  // Thread-safe: ends the current (or next) Wait.
  void Wake();

 private:
  QTimer deadline_;  // ends one wait when the dispatcher is not GLib's
  QAbstractEventDispatcher* dispatcher_ = nullptr;
  GMainContext* glib_ = nullptr;  // the dispatcher's context when it is GLib's
  std::vector<GPollFD> pollFds_;  // kept across waits
  // Wake() ends a GLib wait through an event of its own, polled beside the loop's sources:
  // the dispatcher's wake-up would also make Qt's posted-event and window-system sources
  // ready, and each would be dispatched for nothing. None when the wait is not GLib's.
  std::optional<sync::Event> wakeEvent_;
  sync::WakeFlag wake_;  // kept for the next wait; tells Wake() where the wait sleeps
};

}  // namespace qel::ui

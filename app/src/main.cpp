// Entry: registers the host messages, sets the application title, creates Form1 and runs the
// message loop; the program ends when the window closes.
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/Bootloader.h"
#include "app/layout.h"
#include "d2xx/d2xx.h"
#include "diag/diag.h"
#include "host/dbus_transport.h"
#include "ui/qt_toolkit.h"

namespace {

// SIGTERM, SIGINT and SIGHUP (a session logout, Ctrl+C, the terminal gone) close the window as
// the cancel button does, so the closing steps run instead of the process just vanishing. The
// handler only writes a byte into a pipe that the window thread watches. SA_RESETHAND: a
// second signal kills.
int signalPipe[2] = {-1, -1};

extern "C" void OnTerminateSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = write(signalPipe[1], &byte, 1);
  errno = saved;
}

class TerminateSignals {
 public:
  TerminateSignals() {
    if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = OnTerminateSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_RESETHAND;
    ok_ = sigaction(SIGTERM, &sa, nullptr) == 0 && sigaction(SIGINT, &sa, nullptr) == 0 &&
          sigaction(SIGHUP, &sa, nullptr) == 0;
  }
  ~TerminateSignals() {
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGHUP, SIG_DFL);
    for (int& fd : signalPipe) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  }
  TerminateSignals(const TerminateSignals&) = delete;
  TerminateSignals& operator=(const TerminateSignals&) = delete;

  bool Ok() const { return ok_; }
  int ReadFd() const { return signalPipe[0]; }
  void Drain() const {
    char buf[16];
    while (read(signalPipe[0], buf, sizeof buf) > 0) {
    }
  }

 private:
  bool ok_ = false;
};

// The window while the message loop runs. The platform ends the program with exit() when the
// display goes away; then only the host can still be told.
qel::app::TForm1* formInLoop = nullptr;

extern "C" void OnExitDuringTheLoop() {
  qel::app::TForm1* form = formInLoop;
  formInLoop = nullptr;
  if (!form) return;
  qel::diag::Say(
      "the connection to the display was lost; the device is handed back to the host and the "
      "loader ends");
  form->WindowSystemLost();
}

}  // namespace

int main(int argc, char** argv) {
  // Started from a menu, nobody reads standard error: the reasons go to the journal then.
  qel::diag::UseJournal();
  // The driver's version is asked for only for the trace: it costs a driver call.
  if (!qel::diag::TracePath().empty()) {
    qel::diag::StartTrace("qel-loader", QEL_PROGRAM_VERSION, qel::d2xx::DriverVersion());
  }
  // Qt aborts without a display; one line that says so instead.
  if (std::string why; !qel::ui::QtToolkit::DisplayReachable(&why)) {
    qel::diag::Say(why);
    return 1;
  }
  qel::ui::QtToolkit::BeforeApplication();
  QApplication application(argc, argv);
  qel::ui::QtToolkit toolkit;
  qel::host::DBusTransport transport(
      [&toolkit](std::function<void()> fn) { toolkit.Post(std::move(fn)); });
  // Before the window exists. Without a session bus the loader still runs: nobody hears the
  // broadcast, the answer timer fires and the loader opens the device itself.
  transport.RegMsg();

  toolkit.SetTitle(qel::app::kApplicationTitle);
  toolkit.SetIcon(":/icons/qel-loader.ico");
  int rc = 1;
  {
    qel::app::TForm1 Form1(toolkit, transport);
    if (Form1.Create()) {
      TerminateSignals termSignals;
      std::unique_ptr<QSocketNotifier> notifier;
      if (termSignals.Ok()) {
        notifier = std::make_unique<QSocketNotifier>(termSignals.ReadFd(), QSocketNotifier::Read);
        // Every box on the screen closes with the close request, so the handlers behind them
        // run on to the close.
        QObject::connect(notifier.get(), &QSocketNotifier::activated, [&termSignals, &Form1] {
          termSignals.Drain();
          Form1.Button2Click();
        });
      } else {
        qel::diag::Say("cannot watch for SIGTERM; it ends the program at once");
      }
      static const bool exitHooked = std::atexit(OnExitDuringTheLoop) == 0;
      if (exitHooked) formInLoop = &Form1;
      rc = toolkit.Run();
      formInLoop = nullptr;
    }
    Form1.EndLink();
  }
  return rc;
}

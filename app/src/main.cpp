// Entry: registers the host messages, sets the application title, creates Form1 and runs the
// message loop; the program ends when the window closes.
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QWidget>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>

#include "app/Bootloader.h"
#include "app/layout.h"
#include "host/dbus_transport.h"
#include "ui/qt_toolkit.h"

namespace {

// SIGTERM and SIGINT (a session logout, Ctrl+C) close the window as the cancel button does,
// so the closing steps run instead of the process just vanishing. The handler only writes a
// byte into a pipe that the window thread watches. SA_RESETHAND: a second signal kills.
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
    ok_ = sigaction(SIGTERM, &sa, nullptr) == 0 && sigaction(SIGINT, &sa, nullptr) == 0;
  }
  ~TerminateSignals() {
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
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

}  // namespace

int main(int argc, char** argv) {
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
        QObject::connect(notifier.get(), &QSocketNotifier::activated, [&termSignals, &Form1] {
          termSignals.Drain();
          Form1.Button2Click();
          // A message box on the screen holds the handler behind it until OK; take it as
          // the operator would, so that handler runs on to the close.
          if (QWidget* box = QApplication::activeModalWidget()) box->close();
        });
      } else {
        std::fprintf(stderr, "qel-loader: cannot watch for SIGTERM; it ends the program at once\n");
      }
      rc = toolkit.Run();
    }
    Form1.EndLink();
  }
  return rc;
}

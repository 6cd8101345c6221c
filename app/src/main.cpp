// Entry: registers the host messages, sets the application title, creates Form1 and runs the
// message loop; the program ends when the window closes.
#include <QApplication>

#include "app/Bootloader.h"
#include "app/layout.h"
#include "host/dbus_transport.h"
#include "ui/qt_toolkit.h"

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
    if (Form1.Create()) rc = toolkit.Run();
    Form1.EndLink();
  }
  return rc;
}

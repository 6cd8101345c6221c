// Entry on Windows: registers the host messages, sets the application title, creates Form1
// and runs the message loop; the program ends when the window closes.
// First: it brings <windows.h> without its MessageBox macro, which would rename the toolkit's
// method in the headers after it.
#include "ui/win32_toolkit.h"

#include <utility>

#include "app/Bootloader.h"
#include "app/layout.h"
#include "d2xx/d2xx.h"
#include "d2xx/ftd2xx_dll.h"
#include "diag/diag.h"
#include "host/win32_transport.h"

namespace {

// Without the vendor's driver library the loader cannot reach any device: the operator is told
// once, at start, what to do (the search then finds nothing, as without a device).
const char* DriverProblem() {
  switch (qel::d2xx::VendorDllState()) {
    case qel::d2xx::VendorDll::Loaded:
      return nullptr;
    case qel::d2xx::VendorDll::Missing:
      return "Не установлен драйвер FTDI D2XX (FTD2XX.DLL): загрузчик не может связаться с "
             "устройством. Установите драйвер и запустите загрузчик снова.";
    case qel::d2xx::VendorDll::Incomplete:
      return "В FTD2XX.DLL нет функций, нужных загрузчику: установите новую версию драйвера "
             "FTDI D2XX и запустите загрузчик снова.";
    case qel::d2xx::VendorDll::WrongBits:
      return "FTD2XX.DLL не подходит загрузчику: это не 32-разрядная библиотека (вероятно, "
             "64-разрядная), а загрузчику нужна 32-разрядная. Удалите FTD2XX.DLL из папки "
             "загрузчика (драйвер FTDI D2XX ставит нужную в системную папку) и запустите "
             "загрузчик снова.";
  }
  return nullptr;
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  // The driver's version is asked for only for the trace: it costs a driver call.
  if (!qel::diag::TracePath().empty()) {
    qel::diag::StartTrace("qel-loader", QEL_PROGRAM_VERSION, qel::d2xx::DriverVersion());
  }
  qel::ui::Win32Toolkit toolkit(instance);
  qel::host::Win32Transport transport(qel::host::Win32Window{
      .handle = [&toolkit] { return toolkit.Window(); },
      .install =
          [&toolkit](std::function<void(const MSG&)> posted,
                     std::function<LRESULT(WPARAM, LPARAM)> copyData) {
            toolkit.InstallHooks(std::move(posted), std::move(copyData));
          },
  });
  // Before the window exists. Should the registration fail, the loader still runs: nobody
  // hears the broadcast, the answer timer fires and the loader opens the device itself.
  transport.RegMsg();

  toolkit.SetTitle(qel::app::kApplicationTitle);
  toolkit.SetIcon("MAINICON");
  int rc = 1;
  {
    qel::app::TForm1 Form1(toolkit, transport);
    // A load still running when the session ends cannot finish: the host is told to take the
    // device back, as when the display is lost.
    toolkit.OnSessionEnd([&Form1] { Form1.WindowSystemLost(); });
    if (Form1.Create()) {
      // From the loop, as the window's own handlers run, once the window is on the screen.
      if (const char* problem = DriverProblem()) {
        toolkit.Post([&toolkit, problem] { toolkit.MessageBox(problem, qel::ui::BoxIcon::Error); });
      }
      rc = toolkit.Run();
    }
    toolkit.OnSessionEnd({});
    Form1.EndLink();
  }
  return rc;
}

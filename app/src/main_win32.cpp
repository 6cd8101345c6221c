// Entry on Windows: registers the host messages, sets the application title, creates Form1
// and runs the message loop; the program ends when the window closes.
// First: it brings <windows.h> without its MessageBox macro, which would rename the toolkit's
// method in the headers after it.
#include "ui/win32_toolkit.h"

#include <utility>

#include "app/Bootloader.h"
#include "app/layout.h"
#include "host/win32_transport.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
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
    if (Form1.Create()) rc = toolkit.Run();
    Form1.EndLink();
  }
  return rc;
}

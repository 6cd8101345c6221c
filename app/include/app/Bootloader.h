// The loader window and its whole workflow: start-up, the host text exchange, the link start,
// the bootloader requests, the firmware load and the closing steps. It reaches the screen only
// through ui::Toolkit, the host only through host::Transport and the device only through a
// link::Link (the link thread's slots), so it runs the same against Qt, D-Bus and the device
// as against the fakes and a scripted link.
// Everything here runs on the window thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "app/requests.h"
#include "firmware/firmware.h"
#include "host/transport.h"
#include "link/link.h"
#include "ui/ui.h"

namespace qel::app {

inline constexpr std::chrono::milliseconds kHostSendBound{5000};
// What a host that was asked to hand the device over is given to let it go.
inline constexpr unsigned kHandOverPauseMs = 2000;
// All host sends together block the window thread at most this long over the program's run;
// once it is spent, the texts still go out but nobody waits for them.
inline constexpr std::chrono::milliseconds kHostSendTotalBound{10000};
// The link thread normally takes a request within a few ms of the queue going quiet.
inline constexpr unsigned kTakeWaitMs = 1000;

// The host rules the window and qel-flash's --all run share.
// Whether an answer from sender is taken while kept is the host that answered first (empty:
// none yet); a taken answer is asked for the version.
bool TakesHostAnswer(const host::Handle& kept, const host::Handle& sender);
// Sends the first 2 x pairs characters of text to the host, bounded by kHostSendBound and by
// what is left of budget (kHostSendTotalBound at the start), which it lessens by what the
// send took on tk's clock.
host::SendStatus SendToHost(host::Transport& transport, ui::Toolkit& tk, const host::Handle& to,
                            std::string_view text, int pairs, std::chrono::milliseconds& budget);

class TForm1 {
 public:
  // Makes the link that calls notify on every reply; called once, at the first link start.
  using LinkFactory = link::LinkFactory;

  // The default factory makes a link thread (link::USBThread) for the product's device
  // description.
  TForm1(ui::Toolkit& toolkit, host::Transport& transport, LinkFactory linkFactory = {});
  ~TForm1();
  TForm1(const TForm1&) = delete;
  TForm1& operator=(const TForm1&) = delete;

  // Builds the window and runs the creation steps; shows it. False when the embedded image
  // cannot be loaded (the operator has been told; the program must end with an error).
  bool Create();
  // After the message loop: makes sure a reset request placed at close has been written,
  // then stops and joins the link thread.
  void EndLink();
  // The window system is gone (the display was lost) and the program is ending: nothing can
  // be shown or pumped any more, so only the hand-back notice goes out.
  void WindowSystemLost();

  // ---- Handlers, as the window's events call them ----
  void FormCreate();
  void Timer1Timer();
  void Timer2Timer();
  void Button1Click();
  void Button2Click();
  // The close handler (close box, Button2, Timer2): true lets the window close.
  bool FormCloseQuery();
  void FormClose();

  // ---- Link start and bootloader requests ----
  void InitTread();
  bool Delay(std::uint32_t ms);
  bool ReadVers();
  // The link start's version read: a reply that is not a version reply does not end its wait.
  bool ReadVersAtStart();
  // stepToDraw >= 0: the progress position drawn between placing the request and the wait.
  bool WriteMem(std::int32_t addr, std::uint8_t n, int stepToDraw = -1);
  bool ReadCheck(std::int32_t size);
  void WriteVers(std::uint8_t major, std::uint8_t minor);
  void Reset();
  void EndInit();

  // ---- Host messages ----
  void OnAppMessage(const host::Handle& sender);
  void WM_CopyDataTX(int pairs);
  void WMCopyData(const host::Handle& sender, std::uint32_t dwData,
                  std::span<const std::uint8_t> data);

  // ---- State, named as the workflow documents it ----
  std::unique_ptr<link::Link> LinkThread;
  bool HostMode = false;
  firmware::buffer Image;
  std::uint8_t CheckByte = 0;
  std::int32_t ImageSize = 0;
  host::Handle HostWnd;
  std::string OutText;
  std::string ReplyText;
  // The window thread's copy of the last reply taken from the link thread's reply slot, and
  // that body's length (check byte included).
  ReplyBody RxBuf{};
  std::size_t RxLen = 0;

 private:
  // Marks a handler that pumps messages; a close request while one runs waits for it.
  class Busy;
  void PlaceRequest(std::span<const std::uint8_t> payload);
  // Waits (at most boundMs, polling every pollMs) until the link thread has taken the pending
  // request; with onlyWhileOpen, not while the device is closed (it cannot be taken then).
  void WaitTaken(unsigned boundMs, unsigned pollMs, bool onlyWhileOpen);
  bool LoadImage();
  void Load();
  void RunDeferredClose();

  ui::Toolkit& tk_;
  host::Transport& transport_;
  LinkFactory linkFactory_;

  ui::Form* Form1 = nullptr;
  ui::Label* Label4 = nullptr;
  ui::Label* Label5 = nullptr;
  ui::Label* Label6 = nullptr;
  ui::Label* Label7 = nullptr;
  ui::Label* Label8 = nullptr;
  ui::ProgressBar* ProgressBar1 = nullptr;
  ui::Button* Button1 = nullptr;
  ui::Button* Button2 = nullptr;
  ui::Timer* Timer1 = nullptr;
  ui::Timer* Timer2 = nullptr;

  bool imageLoaded_ = false;
  // Where the window is between its start and its close. Handlers that pump messages are
  // counted apart (busy_): a close that comes while one runs waits for it.
  enum class Phase {
    Open,        // ready for a load or a close
    Loading,     // the load procedure runs
    CloseAsked,  // a close came while a handler ran; the closing steps follow its return
    Closing,     // the closing steps run
    Closed,      // the closing steps are done
  };
  Phase phase_ = Phase::Open;
  int busy_ = 0;  // handlers in progress that pump messages
  bool conversionBoxOpen_ = false;
  // What is left of kHostSendTotalBound.
  std::chrono::milliseconds hostSendBudget_ = kHostSendTotalBound;
};

}  // namespace qel::app

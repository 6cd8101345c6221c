#include "app/Bootloader.h"

#include <algorithm>

#include "app/layout.h"
#include "app/texts.h"
#include "host/reply.h"
#include "link/USBTread.h"

namespace qel::app {

namespace {

constexpr unsigned kLinkStartPauseMs = 500;
constexpr unsigned kTakePollMs = 10;
constexpr unsigned kReplaceWaitMs = 100;

}  // namespace

bool TakesHostAnswer(const host::Handle& kept, const host::Handle& sender) {
  // The host that answered first is kept, also when it answered after the own road began: a
  // later answer from anybody else is not asked for the version, and the hand-back still
  // goes to the first. The first host answering again is asked again (it may have missed or
  // lost the query); what a flood of its answers costs is bounded by the send budget.
  if (!kept.empty() && sender != kept) return false;
  // An answer that names no window can be no host (nothing could reach it, none of its texts
  // would match); taking it would stop the own road and leave the window waiting for ever.
  return !sender.empty();
}

host::SendStatus SendToHost(host::Transport& transport, ui::Toolkit& tk, const host::Handle& to,
                            std::string_view text, int pairs, std::chrono::milliseconds& budget) {
  const host::CopyData block = host::OutgoingData(text, pairs);
  // Bounded, each send and all of them together, so a host that stopped handling messages
  // never freezes the loader, however often it answers.
  const std::chrono::milliseconds bound = std::min(kHostSendBound, budget);
  const std::uint32_t start = tk.GetTickCount();
  const host::SendStatus status = transport.SendCopyData(to, block.dwData, block.data, bound);
  const std::chrono::milliseconds spent =
      status == host::SendStatus::TimedOut
          ? bound
          : std::chrono::milliseconds(TicksSince(start, tk.GetTickCount()));
  budget -= std::min(spent, budget);
  return status;
}

class TForm1::Busy {
 public:
  explicit Busy(TForm1& f) : f_(f) { ++f_.busy_; }
  ~Busy() {
    if (--f_.busy_ == 0 && f_.phase_ == Phase::CloseAsked) f_.RunDeferredClose();
  }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;

 private:
  TForm1& f_;
};

TForm1::TForm1(ui::Toolkit& toolkit, host::Transport& transport, LinkFactory linkFactory)
    : tk_(toolkit), transport_(transport), linkFactory_(std::move(linkFactory)) {
  if (!linkFactory_) {
    linkFactory_ = [](link::ReplyNotify notify) -> std::unique_ptr<link::Link> {
      return std::make_unique<link::USBThread>(std::move(notify));
    };
  }
}

TForm1::~TForm1() {
  EndLink();
}

bool TForm1::Create() {
  Form1 = &tk_.CreateForm(kFormSpec, kControls.data(), static_cast<int>(kControls.size()));
  Label4 = &tk_.GetLabel("Label4");
  Label5 = &tk_.GetLabel("Label5");
  Label6 = &tk_.GetLabel("Label6");
  Label7 = &tk_.GetLabel("Label7");
  Label8 = &tk_.GetLabel("Label8");
  ProgressBar1 = &tk_.GetProgressBar("ProgressBar1");
  Button1 = &tk_.GetButton("Button1");
  Button2 = &tk_.GetButton("Button2");
  Timer1 = &tk_.CreateTimer("Timer1", kTimer1IntervalMs);
  Timer2 = &tk_.CreateTimer("Timer2", kTimer2IntervalMs);

  Button1->OnClick([this] { Button1Click(); });
  Button2->OnClick([this] { Button2Click(); });
  Timer1->OnTimer([this] { Timer1Timer(); });
  Timer2->OnTimer([this] { Timer2Timer(); });
  Form1->OnCloseQuery([this] { return FormCloseQuery(); });

  FormCreate();
  if (!imageLoaded_) return false;
  Form1->Show();
  return true;
}

void TForm1::FormCreate() {
  // 1. Centre on the full primary screen, by the window's outer size.
  Form1->Move(CentreOffset(tk_.ScreenWidth(), Form1->Width()),
              CentreOffset(tk_.ScreenHeight(), Form1->Height()));
  // 2. The application-wide hook for host messages.
  host::Events events;
  events.answer = [this](const host::Handle& sender, const std::string&, std::int32_t) {
    OnAppMessage(sender);
  };
  events.copyData = [this](const host::Handle& sender, std::uint32_t dwData,
                           std::span<const std::uint8_t> data) {
    WMCopyData(sender, dwData, data);
  };
  transport_.SetEvents(std::move(events));
  // 3. Announce ourselves to a host application.
  transport_.Broadcast();
  // 4. The host has 500 ms to answer.
  Timer1->SetEnabled(true);
  // 5. The image and its check value.
  if (!LoadImage()) return;
  // 6. The version to be loaded.
  Label7->SetText(VersionText(firmware::LoadVersionMajor, firmware::LoadVersionMinor));
  // 7. Only the cancel button.
  Button1->SetVisible(false);
  Button2->SetVisible(true);
}

bool TForm1::LoadImage() {
  firmware::LoadResult r =
      firmware::LoadImage(tk_.LoadResource("Bin", "Hex"), tk_.LoadResource("Bin", "Chk"));
  if (!r.ok) {
    // A bad image must never reach a device: say so and end, before anything can start.
    Timer1->SetEnabled(false);
    tk_.MessageBox("The embedded firmware image cannot be used: " + r.error, ui::BoxIcon::Error);
    imageLoaded_ = false;
    return false;
  }
  Image = std::move(r.Image);
  ImageSize = r.ImageSize;
  CheckByte = r.CheckByte;
  imageLoaded_ = true;
  return true;
}

void TForm1::Timer1Timer() {
  HostMode = false;
  Timer1->SetEnabled(false);
  InitTread();
}

void TForm1::Timer2Timer() {
  Form1->Close();
}

void TForm1::Button2Click() {
  Form1->Close();
}

void TForm1::Button1Click() {
  // A second press (the button can reappear through a late host reply) never nests a load,
  // and once a close has come nothing starts one.
  if (phase_ != Phase::Open) return;
  Busy busy(*this);
  phase_ = Phase::Loading;
  Load();
  if (phase_ == Phase::Loading) phase_ = Phase::Open;
}

void TForm1::Load() {
  // Hidden before the hand-over, so nothing can press them while it pauses or pumps.
  Button1->SetVisible(false);
  Button2->SetVisible(false);
  // 1. Take the device over from the host.
  if (HostMode) {
    OutText = host::kReleaseText;
    WM_CopyDataTX(3);
    tk_.Sleep(kHandOverPauseMs);
    InitTread();
  }
  // 2. The progress bar takes the buttons' place.
  const int blocks = BlockCount(ImageSize);
  Button2->SetVisible(false);
  Button1->SetVisible(false);
  ProgressBar1->SetRange(0, blocks - 1);
  ProgressBar1->SetVisible(true);
  // 3. Every block, up to four attempts each. The bar's step for a written block is drawn
  // once the next block's request is placed, while the device works on it: drawing (slow
  // where the window system is, under Wine about a millisecond) never holds up the wire. The
  // bar shows the same positions in the same order as if each were drawn right after its block.
  for (int k = 0; k < blocks; ++k) {
    bool written = false;
    for (int attempt = 0; attempt < kWriteAttempts && !written; ++attempt) {
      written = WriteMem(k * kBlockSize, kBlockSize, attempt == 0 && k > 0 ? k - 1 : -1);
    }
    if (!written) {
      tk_.MessageBox(kErrorWrite, ui::BoxIcon::None);
      return;
    }
  }
  ProgressBar1->SetPosition(blocks - 1);
  // 4. Every block is in.
  Button2->SetVisible(false);
  Button1->SetVisible(false);
  ProgressBar1->SetVisible(false);
  // 5. Verify.
  if (!ReadCheck(ImageSize)) {
    Label8->SetText(kCrcError);
    return;
  }
  // 6. Stamp the new version.
  Label8->SetText(kLoadDone);
  WriteVers(firmware::LoadVersionMajor, firmware::LoadVersionMinor);
  // 7. Read it back.
  if (!ReadVers()) {
    Label8->SetText(kNoLinkAfter);
    return;
  }
  // 8. Restart the device, hand it back, close in two seconds.
  Label5->SetText(VersionText(firmware::LoadVersionMajor, firmware::LoadVersionMinor));
  Label6->SetVisible(false);
  Label7->SetVisible(false);
  Reset();
  OutText = host::kTakeBackText;
  WM_CopyDataTX(3);
  Timer2->SetEnabled(true);
}

bool TForm1::FormCloseQuery() {
  switch (phase_) {
    case Phase::Closing:  // a second close while the closing steps wait for replies
      return false;
    case Phase::Closed:
      return true;
    case Phase::Open:
    case Phase::Loading:
    case Phase::CloseAsked:
      break;
  }
  if (busy_ > 0) {
    // The running handler goes on to its end; the closing steps run when it returns.
    phase_ = Phase::CloseAsked;
    tk_.CloseBoxesAtOnce();
    return false;
  }
  FormClose();
  return true;
}

void TForm1::RunDeferredClose() {
  // Leave the handler first; the close then goes the usual way.
  tk_.Post([this] { Form1->Close(); });
}

void TForm1::FormClose() {
  phase_ = Phase::Closing;
  // The closing steps pump messages while they wait for replies: no load may start in them.
  Button1->SetVisible(false);
  tk_.CloseBoxesAtOnce();
  Timer1->SetEnabled(false);
  Timer2->SetEnabled(false);
  EndInit();
  phase_ = Phase::Closed;
}

// ---- Link start and requests ----

void TForm1::InitTread() {
  Busy busy(*this);
  // 1. One link thread at most: a second one could never open the device the first holds.
  if (!LinkThread) {
    ui::Toolkit* tk = &tk_;
    LinkThread = linkFactory_([tk] { tk->Wake(); });
    LinkThread->Start();
  }
  // 2. Give the link thread time to find and open the device.
  tk_.Sleep(kLinkStartPauseMs);
  // 3. Read once, after the pause.
  if (!LinkThread->DeviceIsOpen()) {
    Label8->SetText(kNoDevice);
    Button1->SetVisible(false);
    return;
  }
  // 4. The opening request, awaited until the link thread has taken it (bounded: the device
  // may vanish before it does).
  PlaceRequest(kOpeningPayload);
  WaitTaken(kTakeWaitMs, kTakePollMs, false);
  // 5. The device's version.
  if (!ReadVersAtStart()) {
    Label8->SetText(kNoLink);
    Button1->SetVisible(false);
    return;
  }
  // 6. Ready to load.
  Label5->SetText(VersionText(RxBuf[4], RxBuf[5]));
  Label7->SetText(VersionText(firmware::LoadVersionMajor, firmware::LoadVersionMinor));
  Button1->SetVisible(true);
  Button2->SetVisible(true);
}

void TForm1::WaitTaken(unsigned boundMs, unsigned pollMs, bool onlyWhileOpen) {
  // Polls without pumping: nothing else may run while a request hand-over is awaited.
  for (unsigned waited = 0; LinkThread->TxRequestRaised() && waited < boundMs; waited += pollMs) {
    if (onlyWhileOpen && !LinkThread->DeviceIsOpen()) return;
    tk_.Sleep(pollMs);
  }
}

void TForm1::PlaceRequest(std::span<const std::uint8_t> payload) {
  if (!LinkThread) return;
  // A request that the link thread has not yet taken would be lost if replaced: give it a
  // moment (it is taken as soon as the receive queue is quiet).
  WaitTaken(kReplaceWaitMs, 1, true);
  LinkThread->PlaceRequest(payload);
}

bool TForm1::Delay(std::uint32_t ms) {
  const std::uint32_t start = tk_.GetTickCount();
  const auto replied = [this] { return LinkThread && LinkThread->TakeReply(RxBuf, &RxLen); };
  if (replied()) return true;
  for (;;) {
    const std::uint32_t elapsed = TicksSince(start, tk_.GetTickCount());
    if (elapsed >= ms) return false;
    // Sleep until a message, the link thread's wake-up or the deadline. The wait handles what
    // is pending or arrives (input, timers, posted calls), so no pump runs before it. It may
    // run a handler that blocks past the deadline (a box, a host send): a reply that came
    // meanwhile came in time, so the flag is looked at before the deadline again.
    tk_.WaitMessage(ms - elapsed);
    if (replied()) return true;
  }
}

bool TForm1::ReadVers() {
  PlaceRequest(kReadVersPayload);
  if (!Delay(kReplyWaitMs)) return false;
  return ReadVersOk(RxBuf);
}

bool TForm1::ReadVersAtStart() {
  // A reply to the opening request may still be on its way when the version request is
  // placed (the link takes a request the moment the line is quiet, and a slow device answers
  // later): it is not the version's reply, so the wait goes on, within the same bound, for
  // the reply that is.
  PlaceRequest(kReadVersPayload);
  const std::uint32_t start = tk_.GetTickCount();
  for (;;) {
    const std::uint32_t elapsed = TicksSince(start, tk_.GetTickCount());
    if (elapsed >= kReplyWaitMs || !Delay(kReplyWaitMs - elapsed)) return false;
    if (ReadVersOk(RxBuf)) return true;
  }
}

bool TForm1::WriteMem(std::int32_t addr, std::uint8_t n, int stepToDraw) {
  PlaceRequest(WriteMemPayload(Image, addr, n));
  if (stepToDraw >= 0) ProgressBar1->SetPosition(stepToDraw);
  if (!Delay(kReplyWaitMs)) {
    tk_.MessageBox(kTimeOut, ui::BoxIcon::None);
    return false;
  }
  return WriteMemOk(RxBuf);
}

bool TForm1::ReadCheck(std::int32_t size) {
  PlaceRequest(ReadCheckPayload(size));
  if (!Delay(kReplyWaitMs)) return false;
  return ReadCheckOk(RxBuf, CheckByte);
}

void TForm1::WriteVers(std::uint8_t major, std::uint8_t minor) {
  PlaceRequest(WriteVersPayload(major, minor));
  Delay(kReplyWaitMs);
}

void TForm1::Reset() {
  PlaceRequest(kResetPayload);
}

void TForm1::EndInit() {
  // 1. Before any load and with no host's version: write the version stamp back, restart.
  if (LinkThread && Button2->Visible() && !HostMode) {
    // Only a version the reply carried: a short body would write back its check byte or zeros.
    if (ReadVers() && ReadVersCarriesVersion(RxLen)) {
      const std::uint8_t major = RxBuf[4];
      const std::uint8_t minor = RxBuf[5];
      WriteVers(major, minor);
    }
    Reset();
  }
  // 2. The host takes the device back.
  OutText = host::kTakeBackText;
  WM_CopyDataTX(3);
}

void TForm1::EndLink() {
  if (!LinkThread) return;
  // The reset placed at close must reach the device before the link goes.
  WaitTaken(kTakeWaitMs, kTakePollMs, true);
  LinkThread->Stop();
  LinkThread.reset();
}

void TForm1::WindowSystemLost() {
  OutText = host::kTakeBackText;
  WM_CopyDataTX(3);
}

// ---- Host messages ----

void TForm1::OnAppMessage(const host::Handle& sender) {
  if (!TakesHostAnswer(HostWnd, sender)) return;
  Timer1->SetEnabled(false);
  HostWnd = sender;
  OutText = host::kQueryText;
  WM_CopyDataTX(2);
}

void TForm1::WM_CopyDataTX(int pairs) {
  SendToHost(transport_, tk_, HostWnd, OutText, pairs, hostSendBudget_);
}

void TForm1::WMCopyData(const host::Handle& sender, std::uint32_t,
                        std::span<const std::uint8_t> data) {
  // Only the host that answered, as the bus names the sender.
  if (HostWnd.empty() || sender != HostWnd) return;
  ReplyText = host::TextOf(data);
  const host::VersionReply reply = host::ParseVersionReply(ReplyText);
  if (const auto* v = std::get_if<host::Version>(&reply)) {
    Label5->SetText(VersionText(v->major, v->minor));
    HostMode = true;
    Button1->SetVisible(true);
  } else if (const auto* bad = std::get_if<host::Malformed>(&reply)) {
    // One box at a time: its modal loop delivers the host's next texts, and a stream of bad
    // ones would otherwise nest boxes without end.
    if (conversionBoxOpen_) return;
    conversionBoxOpen_ = true;
    tk_.MessageBox(bad->message, ui::BoxIcon::Error);
    conversionBoxOpen_ = false;
  }
}

}  // namespace qel::app

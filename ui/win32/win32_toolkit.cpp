#include "ui/win32_toolkit.h"

#include <commctrl.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>

#include "sync/wake.h"
#include "ui/core.h"
#include "ui/trace.h"

namespace qel::ui {

namespace {

using Json = Trace::Json;

// The designed font; Wine maps it to an installed sans-serif, and asking for the Cyrillic
// character set makes that one with Cyrillic glyphs.
constexpr const wchar_t* kDesignFont = L"MS Sans Serif";

constexpr const wchar_t* kFormClass = L"QelLoaderForm";
constexpr const wchar_t* kPanelClass = L"QelLoaderPanel";
constexpr const wchar_t* kHelperClass = L"QelLoaderHelper";
// Carries a posted function (lParam: a heap std::function the receiver deletes).
constexpr UINT kPostedCall = WM_APP + 1;

constexpr std::string_view kToolkit = "Win32Toolkit";

[[noreturn]] void Fatal(std::string_view what, std::string_view name) {
  ui::Fatal(kToolkit, what, name);
}

// What a label and a button show of their state. The state itself stays readable once the
// window is gone.
template <class Interface>
class Win32TextControl : public TextControl<Interface> {
 public:
  Win32TextControl(ChangeSink& sink, const ControlSpec& design, HWND w)
      : TextControl<Interface>(sink, design), w_(w) {}
  HWND Window() const { return w_; }
  void Detach() { w_ = nullptr; }

 protected:
  void ShowText(const std::string& utf8) override {
    if (!w_) return;
    SetWindowTextW(w_, Widen(utf8).c_str());
    TextChanged();
  }
  void ShowVisible(bool visible) override {
    if (w_) ShowWindow(w_, visible ? SW_SHOWNA : SW_HIDE);
  }
  virtual void TextChanged() {}
  HWND w_;
};

// Labels size themselves to their text from a fixed left/top: as wide as the text, as high
// as a line of their font.
void FitToText(HWND w) {
  const int n = GetWindowTextLengthW(w);
  std::wstring text(static_cast<std::size_t>(n) + 1, L'\0');
  GetWindowTextW(w, text.data(), n + 1);
  text.resize(static_cast<std::size_t>(n));
  HDC dc = GetDC(w);
  if (!dc) return;
  const auto font = reinterpret_cast<HFONT>(SendMessageW(w, WM_GETFONT, 0, 0));
  HGDIOBJ old = font ? SelectObject(dc, font) : nullptr;
  SIZE size{};
  GetTextExtentPoint32W(dc, text.c_str(), n, &size);
  TEXTMETRICW tm{};
  GetTextMetricsW(dc, &tm);
  if (old) SelectObject(dc, old);
  ReleaseDC(w, dc);
  SetWindowPos(w, nullptr, 0, 0, size.cx, tm.tmHeight, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

class Win32Label final : public Win32TextControl<Label> {
 public:
  using Win32TextControl::Win32TextControl;

 private:
  void TextChanged() override { FitToText(w_); }
};

class Win32Button final : public Win32TextControl<Button> {
 public:
  using Win32TextControl::Win32TextControl;
  void OnClick(std::function<void()> handler) override { onClick_ = std::move(handler); }
  void Clicked() {
    // Copy: the handler may replace itself.
    if (auto handler = onClick_) handler();
  }

 private:
  std::function<void()> onClick_;
};

class Win32ProgressBar final : public BarControl {
 public:
  Win32ProgressBar(ChangeSink& sink, const ControlSpec& design, HWND w)
      : BarControl(sink, design), w_(w) {
    SendMessageW(w_, PBM_SETRANGE32, static_cast<WPARAM>(Min()), static_cast<LPARAM>(Max()));
    SendMessageW(w_, PBM_SETPOS, static_cast<WPARAM>(Position()), 0);
  }
  HWND Window() const { return w_; }
  void Detach() { w_ = nullptr; }

 private:
  void ShowRange(int min, int max, int position) override {
    if (!w_) return;
    SendMessageW(w_, PBM_SETRANGE32, static_cast<WPARAM>(min), static_cast<LPARAM>(max));
    SendMessageW(w_, PBM_SETPOS, static_cast<WPARAM>(position), 0);
  }
  void ShowPosition(int position) override {
    if (w_) SendMessageW(w_, PBM_SETPOS, static_cast<WPARAM>(position), 0);
  }
  void ShowVisible(bool visible) override {
    if (w_) ShowWindow(w_, visible ? SW_SHOWNA : SW_HIDE);
  }
  bool ReportsPositionWithRange() const override { return true; }

  HWND w_;
};

// A window timer of the toolkit's helper window. Created disabled; an interval of 0 never
// fires.
class Win32Timer final : public Timer {
 public:
  Win32Timer(HWND helper, UINT_PTR id, unsigned intervalMs)
      : helper_(helper), id_(id), interval_(intervalMs) {}
  ~Win32Timer() override { KillTimer(helper_, id_); }
  Win32Timer(const Win32Timer&) = delete;
  Win32Timer& operator=(const Win32Timer&) = delete;

  void SetEnabled(bool enabled) override {
    enabled_ = enabled;
    if (enabled_) {
      Restart();
    } else {
      KillTimer(helper_, id_);
    }
  }
  bool Enabled() const override { return enabled_; }
  void OnTimer(std::function<void()> handler) override { onTimer_ = std::move(handler); }
  void Fired() {
    if (!enabled_) return;  // a WM_TIMER already queued when it was disabled
    if (auto handler = onTimer_) handler();
  }

 private:
  void Restart() {
    if (interval_ == 0) {
      KillTimer(helper_, id_);
      return;
    }
    // Setting an existing timer again restarts its interval.
    SetTimer(helper_, id_, std::max<unsigned>(interval_, USER_TIMER_MINIMUM), nullptr);
  }
  HWND helper_;
  UINT_PTR id_;
  const unsigned interval_;
  bool enabled_ = false;
  std::function<void()> onTimer_;
};

class Win32Form;

}  // namespace

struct Win32Toolkit::Impl {
  HINSTANCE instance = nullptr;
  Trace trace;
  std::string title;
  HICON bigIcon = nullptr;
  HICON smallIcon = nullptr;
  HWND helper = nullptr;
  HWND form = nullptr;
  HWND panel = nullptr;
  std::string panelName;
  HWND lastFocus = nullptr;
  HFONT formFont = nullptr;  // the form's default font
  sync::Event wake;          // one Wake ends one wait
  std::unique_ptr<Win32Form> formObject;
  ControlSet<Win32Label, Win32Button, Win32ProgressBar> controls{kToolkit};
  Named<Win32Timer> timers{kToolkit, "timer"};
  std::map<UINT_PTR, Win32Timer*> timersById;
  std::map<std::pair<int, bool>, HFONT> fonts;
  UINT_PTR nextTimerId = 1;
  BoxKeeper boxes{trace};
  std::function<void(const MSG&)> postedHook;
  std::function<LRESULT(WPARAM, LPARAM)> copyDataHook;
  std::function<void()> sessionEndPutOff;
  MessageReadFailure messageError{std::string(kToolkit)};

  HFONT FontFor(const Font& f) {
    auto& font = fonts[{f.pixelSize, f.bold}];
    if (!font) {
      font = CreateFontW(-f.pixelSize, 0, 0, 0, f.bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE,
                         RUSSIAN_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                         DEFAULT_PITCH | FF_SWISS, kDesignFont);
    }
    return font;
  }
  // Reading a message failed: traced each time, then as every program of ours takes it.
  void MessageError(const char* call, BOOL result) {
    const DWORD error = GetLastError();
    Json j;
    j["loop"] = "message_error";
    j["call"] = call;
    j["result"] = static_cast<long>(result);
    trace.Line(std::move(j));
    SetLastError(error);  // the trace's file writes may have set another
    messageError.Handle(call, result);
  }
  // The loader never posts WM_QUIT itself, so one in its queue came from another program
  // (the system ends a session with WM_ENDSESSION). It is taken as the close box is: the
  // closing steps run (after a running load), then the loop ends.
  void ForeignQuit();
  void Dispatch(MSG& msg) {
    if (postedHook) postedHook(msg);
    // Keyboard navigation between the buttons (Tab, Space), as in a dialog.
    if (form && IsDialogMessageW(form, &msg)) return;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  Win32Button* ButtonOf(HWND w) {
    for (auto& [name, b] : controls.buttons) {
      if (b->Window() == w) return b.get();
    }
    return nullptr;
  }
};

namespace {

class Win32Form final : public Form {
 public:
  explicit Win32Form(Win32Toolkit::Impl& tk) : tk_(tk) {}
  int Width() const override { return Outer().right - Outer().left; }
  int Height() const override { return Outer().bottom - Outer().top; }
  void Move(int left, int top) override {
    if (tk_.form) {
      SetWindowPos(tk_.form, nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
  }
  void Show() override {
    if (destroyed || !tk_.form) return;
    ShowWindow(tk_.form, SW_SHOWNORMAL);
    UpdateWindow(tk_.form);
    if (tk_.trace.On()) {
      const RECT r = Outer();
      Json j;
      j["form"] = "shown";
      j["left"] = r.left;
      j["top"] = r.top;
      j["width"] = r.right - r.left;
      j["height"] = r.bottom - r.top;
      tk_.trace.Line(std::move(j));
    }
  }
  void Close() override {
    if (destroyed) return;
    if (auto handler = onCloseQuery_; handler && !handler()) return;
    closing = true;
  }
  void OnCloseQuery(std::function<bool()> handler) override { onCloseQuery_ = std::move(handler); }
  void Destroy() override {
    if (destroyed) return;
    destroyed = true;
    closing = true;
    for (auto& [name, c] : tk_.controls.labels) c->Detach();
    for (auto& [name, c] : tk_.controls.buttons) c->Detach();
    for (auto& [name, c] : tk_.controls.bars) c->Detach();
    HWND w = std::exchange(tk_.form, nullptr);
    tk_.panel = nullptr;
    tk_.lastFocus = nullptr;
    if (w) DestroyWindow(w);
    Json j;
    j["form"] = "destroyed";
    tk_.trace.Line(std::move(j));
  }
  void SetEnabled(bool enabled) override {
    if (enabled_ == enabled) return;
    enabled_ = enabled;
    if (tk_.form) EnableWindow(tk_.form, enabled ? TRUE : FALSE);
    tk_.trace.FormEnabled({}, enabled);
  }
  bool Enabled() const override { return enabled_; }

  bool closing = false;
  bool destroyed = false;

 private:
  RECT Outer() const {
    RECT r{};
    if (tk_.form) GetWindowRect(tk_.form, &r);
    return r;
  }
  Win32Toolkit::Impl& tk_;
  std::function<bool()> onCloseQuery_;
  bool enabled_ = true;
};

}  // namespace

void Win32Toolkit::Impl::ForeignQuit() {
  Json j;
  j["form"] = "quit_received";
  trace.Line(std::move(j));
  if (formObject) formObject->Close();
}

namespace {

Win32Toolkit::Impl* ImplOf(HWND w) {
  return reinterpret_cast<Win32Toolkit::Impl*>(GetWindowLongPtrW(w, GWLP_USERDATA));
}

// Every window of ours carries the toolkit in its user data from its first message on.
Win32Toolkit::Impl* Attach(HWND w, UINT msg, LPARAM lParam) {
  if (msg == WM_NCCREATE) {
    const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  return ImplOf(w);
}

LRESULT CALLBACK HelperProc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam) {
  Win32Toolkit::Impl* tk = Attach(w, msg, lParam);
  if (msg == kPostedCall) {
    std::unique_ptr<std::function<void()>> fn(reinterpret_cast<std::function<void()>*>(lParam));
    if (fn && *fn) (*fn)();
    return 0;
  }
  if (msg == WM_TIMER && tk) {
    if (auto it = tk->timersById.find(wParam); it != tk->timersById.end()) it->second->Fired();
    return 0;
  }
  return DefWindowProcW(w, msg, wParam, lParam);
}

// The panel holds every control, so their notifications come here.
LRESULT CALLBACK PanelProc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam) {
  Win32Toolkit::Impl* tk = Attach(w, msg, lParam);
  switch (msg) {
    case WM_COMMAND:
      if (tk && HIWORD(wParam) == BN_CLICKED) {
        if (Win32Button* b = tk->ButtonOf(reinterpret_cast<HWND>(lParam))) b->Clicked();
        return 0;
      }
      break;
    case WM_CTLCOLORSTATIC:
      // Labels on the button face, as the panel.
      SetBkColor(reinterpret_cast<HDC>(wParam), GetSysColor(COLOR_BTNFACE));
      SetTextColor(reinterpret_cast<HDC>(wParam), GetSysColor(COLOR_BTNTEXT));
      return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
    case WM_PAINT: {
      // A raised one-pixel bevel; its right and bottom edges lie outside the client area.
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(w, &ps);
      RECT r;
      GetClientRect(w, &r);
      DrawEdge(dc, &r, BDR_RAISEDINNER, BF_RECT);
      EndPaint(w, &ps);
      return 0;
    }
    default:
      break;
  }
  return DefWindowProcW(w, msg, wParam, lParam);
}

LRESULT CALLBACK FormProc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam) {
  Win32Toolkit::Impl* tk = Attach(w, msg, lParam);
  switch (msg) {
    case WM_CLOSE:
      // The window stays until the loop ends, so a handler still running (a load) finishes on
      // screen; a disabled window takes no close box.
      if (tk && tk->formObject && IsWindowEnabled(w)) tk->formObject->Close();
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      // The session ends and takes the program with it once this returns: the closing steps
      // run now (they hand the device back), as for the close box, enabled or not.
      if (wParam && tk && tk->formObject) {
        Json j;
        j["form"] = "session_end";
        tk->trace.Line(std::move(j));
        tk->formObject->Close();
        if (!tk->formObject->closing) {
          if (auto putOff = tk->sessionEndPutOff) putOff();
        }
      }
      return 0;
    case WM_SETFONT:
      if (tk) tk->formFont = reinterpret_cast<HFONT>(wParam);
      return 0;
    case WM_GETFONT:
      return tk ? reinterpret_cast<LRESULT>(tk->formFont) : 0;
    case WM_COPYDATA:
      return tk && tk->copyDataHook ? tk->copyDataHook(wParam, lParam) : 0;
    case WM_ACTIVATE:
      // Keep the keyboard focus on the control that had it, as a dialog does.
      if (!tk) break;
      if (LOWORD(wParam) == WA_INACTIVE) {
        HWND focus = GetFocus();
        if (focus && IsChild(w, focus)) tk->lastFocus = focus;
      } else {
        HWND target = tk->lastFocus;
        if (!target || !IsWindow(target) || !IsWindowVisible(target) || !IsWindowEnabled(target)) {
          target = GetNextDlgTabItem(w, nullptr, FALSE);
        }
        if (target) SetFocus(target);
      }
      return 0;
    case WM_CTLCOLORSTATIC:
      SetBkColor(reinterpret_cast<HDC>(wParam), GetSysColor(COLOR_BTNFACE));
      return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
    default:
      break;
  }
  return DefWindowProcW(w, msg, wParam, lParam);
}

void RegisterWindowClass(HINSTANCE instance, const wchar_t* name, WNDPROC proc, HICON icon) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = proc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
  wc.lpszClassName = name;
  wc.hIcon = icon;
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    Fatal("cannot register window class", Narrow(name));
  }
}

BOOL CALLBACK CloseIfBox(HWND w, LPARAM) {
  wchar_t cls[16] = {};
  GetClassNameW(w, cls, 16);
  if (std::wstring_view(cls) == L"#32770") PostMessageW(w, WM_COMMAND, IDOK, 0);
  return TRUE;
}

}  // namespace

Win32Toolkit::Win32Toolkit(HINSTANCE instance) : impl_(std::make_unique<Impl>()) {
  auto& tk = *impl_;
  tk.instance = instance ? instance : GetModuleHandleW(nullptr);
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&icc);
  RegisterWindowClass(tk.instance, kHelperClass, HelperProc, nullptr);
  tk.helper =
      CreateWindowExW(0, kHelperClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, tk.instance, &tk);
  if (!tk.helper || !tk.wake.ok()) Fatal("cannot create the message window", "helper");
}

Win32Toolkit::~Win32Toolkit() {
  auto& tk = *impl_;
  tk.timers.Clear();
  tk.timersById.clear();
  if (tk.form) {
    SetWindowLongPtrW(tk.form, GWLP_USERDATA, 0);
    if (tk.panel) SetWindowLongPtrW(tk.panel, GWLP_USERDATA, 0);
    DestroyWindow(tk.form);
  }
  // Functions posted and never run are freed, not run.
  MSG msg;
  while (PeekMessageW(&msg, tk.helper, kPostedCall, kPostedCall, PM_REMOVE)) {
    delete reinterpret_cast<std::function<void()>*>(msg.lParam);
  }
  SetWindowLongPtrW(tk.helper, GWLP_USERDATA, 0);
  DestroyWindow(tk.helper);
  for (auto& [key, font] : tk.fonts) DeleteObject(font);
  if (tk.bigIcon) DestroyIcon(tk.bigIcon);
  if (tk.smallIcon) DestroyIcon(tk.smallIcon);
}

void Win32Toolkit::SetTitle(std::string_view utf8) {
  impl_->title = utf8;
}

std::string Win32Toolkit::Title() const {
  return impl_->title;
}

void Win32Toolkit::SetIcon(std::string_view resourcePath) {
  auto& tk = *impl_;
  const std::wstring name = Widen(resourcePath);
  auto load = [&](int metricX, int metricY) {
    return static_cast<HICON>(LoadImageW(tk.instance, name.c_str(), IMAGE_ICON,
                                         GetSystemMetrics(metricX), GetSystemMetrics(metricY),
                                         LR_DEFAULTCOLOR));
  };
  HICON big = load(SM_CXICON, SM_CYICON);
  HICON small = load(SM_CXSMICON, SM_CYSMICON);
  if (!big || !small) {
    if (big) DestroyIcon(big);
    if (small) DestroyIcon(small);
    return;  // no such icon: the windows keep the system's
  }
  if (tk.bigIcon) DestroyIcon(tk.bigIcon);
  if (tk.smallIcon) DestroyIcon(tk.smallIcon);
  tk.bigIcon = big;
  tk.smallIcon = small;
  if (tk.form) {
    SendMessageW(tk.form, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
    SendMessageW(tk.form, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
  }
}

Form& Win32Toolkit::CreateForm(const FormSpec& design, const ControlSpec* controls, int count) {
  auto& tk = *impl_;
  if (tk.formObject) Fatal("CreateForm called twice", design.name);
  RegisterWindowClass(tk.instance, kFormClass, FormProc, nullptr);
  RegisterWindowClass(tk.instance, kPanelClass, PanelProc, nullptr);

  // A fixed dialog border: caption with system menu and close box, no minimise or maximise
  // box, no sizing border.
  const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
  const DWORD exStyle = WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT;
  RECT outer{0, 0, design.clientWidth, design.clientHeight};
  AdjustWindowRectEx(&outer, style, FALSE, exStyle);
  // At the design position until the creation steps centre it.
  tk.form = CreateWindowExW(exStyle, kFormClass, Widen(design.caption).c_str(), style, 861, 323,
                            outer.right - outer.left, outer.bottom - outer.top, nullptr, nullptr,
                            tk.instance, &tk);
  if (!tk.form) Fatal("cannot create the window", design.name);
  SendMessageW(tk.form, WM_SETFONT, reinterpret_cast<WPARAM>(tk.FontFor(design.font)), FALSE);
  if (tk.bigIcon) SendMessageW(tk.form, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(tk.bigIcon));
  if (tk.smallIcon) {
    SendMessageW(tk.form, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(tk.smallIcon));
  }

  // WS_EX_CONTROLPARENT: Tab moves on into the panel's controls.
  tk.panel =
      CreateWindowExW(WS_EX_CONTROLPARENT, kPanelClass, L"",
                      WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, design.panel.left, design.panel.top,
                      design.panel.width, design.panel.height, tk.form, nullptr, tk.instance, &tk);
  if (!tk.panel) Fatal("cannot create the panel", design.panelName);
  tk.panelName = design.panelName;

  // Creation order is z-order is tab order: the table lists ProgressBar1, Button1, Button2 in
  // that order.
  for (int i = 0; i < count; ++i) {
    const ControlSpec& c = controls[i];
    tk.controls.Claim(c.name);
    const DWORD visible = c.visible ? WS_VISIBLE : 0;
    const int id = 100 + i;
    HWND w = nullptr;
    auto make = [&](const wchar_t* cls, const std::wstring& text, DWORD ctlStyle) {
      return CreateWindowExW(0, cls, text.c_str(), WS_CHILD | visible | ctlStyle, c.rect.left,
                             c.rect.top, c.rect.width, c.rect.height, tk.panel,
                             reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), tk.instance,
                             nullptr);
    };
    switch (c.kind) {
      case ControlKind::Label:
        w = make(WC_STATICW, Widen(c.text), SS_LEFT | SS_NOPREFIX);
        if (w) {
          SendMessageW(w, WM_SETFONT, reinterpret_cast<WPARAM>(tk.FontFor(c.font)), FALSE);
          FitToText(w);
          tk.controls.labels.Add(c.name, std::make_unique<Win32Label>(tk.trace, c, w));
        }
        break;
      case ControlKind::Button:
        w = make(WC_BUTTONW, Widen(c.text), BS_PUSHBUTTON | WS_TABSTOP);
        if (w) {
          SendMessageW(w, WM_SETFONT, reinterpret_cast<WPARAM>(tk.FontFor(c.font)), FALSE);
          tk.controls.buttons.Add(c.name, std::make_unique<Win32Button>(tk.trace, c, w));
        }
        break;
      case ControlKind::ProgressBar:
        w = make(PROGRESS_CLASSW, L"", 0);
        if (w) {
          tk.controls.bars.Add(c.name, std::make_unique<Win32ProgressBar>(tk.trace, c, w));
        }
        break;
    }
    if (!w) Fatal("cannot create control", c.name);
    tk.trace.Designed(c);
  }
  tk.formObject = std::make_unique<Win32Form>(tk);
  return *tk.formObject;
}

Label& Win32Toolkit::GetLabel(std::string_view name) {
  return impl_->controls.labels.Find(name);
}
Button& Win32Toolkit::GetButton(std::string_view name) {
  return impl_->controls.buttons.Find(name);
}
ProgressBar& Win32Toolkit::GetProgressBar(std::string_view name) {
  return impl_->controls.bars.Find(name);
}

Timer& Win32Toolkit::CreateTimer(std::string_view name, unsigned intervalMs) {
  auto& tk = *impl_;
  const UINT_PTR id = tk.nextTimerId++;
  Win32Timer& timer = tk.timers.Add(name, std::make_unique<Win32Timer>(tk.helper, id, intervalMs));
  tk.timersById[id] = &timer;
  return timer;
}

int Win32Toolkit::ScreenWidth() const {
  return GetSystemMetrics(SM_CXSCREEN);
}

int Win32Toolkit::ScreenHeight() const {
  return GetSystemMetrics(SM_CYSCREEN);
}

void Win32Toolkit::MessageBox(std::string_view textUtf8, BoxIcon icon) {
  auto& tk = *impl_;
  // The form is disabled by the keeper before the box, so the box leaves it alone.
  tk.boxes.Show(tk.formObject.get(), textUtf8, icon, [&](bool atOnce) {
    if (atOnce) return;
    const UINT type = MB_OK | (icon == BoxIcon::Error ? MB_ICONERROR : 0u);
    MessageBoxW(tk.form, Widen(textUtf8).c_str(), Widen(tk.title).c_str(), type);
  });
}

void Win32Toolkit::CloseBoxesAtOnce() {
  impl_->boxes.CloseAtOnce();
  // The boxes open now as well, every one (the program's only dialogs): each takes its OK
  // and returns once control is back in its own loop.
  if (impl_->boxes.Open() == 0) return;
  EnumThreadWindows(GetCurrentThreadId(), CloseIfBox, 0);
}

int Win32Toolkit::Run() {
  auto& tk = *impl_;
  if (tk.formObject) {
    MSG msg;
    while (!tk.formObject->closing) {
      // -1 is the documented failure; Wine also returns other negative values.
      const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
      if (got < 0) {
        tk.MessageError("GetMessageW", got);
        continue;
      }
      if (got == 0) {
        tk.ForeignQuit();
        continue;
      }
      tk.Dispatch(msg);
    }
    tk.formObject->Destroy();
  }
  return 0;
}

void Win32Toolkit::ProcessMessages() {
  auto& tk = *impl_;
  MSG msg;
  for (;;) {
    const BOOL got = PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE);
    if (got == 0) return;
    if (got < 0) {
      // The caller's wait goes on; its next wait sees what is left.
      tk.MessageError("PeekMessageW", got);
      return;
    }
    if (msg.message == WM_QUIT) {
      tk.ForeignQuit();
      continue;
    }
    tk.Dispatch(msg);
  }
}

void Win32Toolkit::WaitMessage(unsigned ms) {
  auto& tk = *impl_;
  if (ms == 0) {
    tk.wake.Take();  // uses up a pending Wake
    return;
  }
  // Sleeps until the wake event, any input or message for this thread, or the deadline;
  // MWMO_INPUTAVAILABLE also ends it for messages that were already queued.
  HANDLE wake = tk.wake.native();
  const DWORD r = MsgWaitForMultipleObjectsEx(1, &wake, std::min<unsigned>(ms, INFINITE - 1),
                                              QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  if (r == WAIT_OBJECT_0 + 1) ProcessMessages();
}

void Win32Toolkit::Wake() {
  impl_->wake.Signal();
}

void Win32Toolkit::Post(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  if (!PostMessageW(impl_->helper, kPostedCall, 0, reinterpret_cast<LPARAM>(heap))) {
    // The queue is full (10,000 messages): the call is dropped, never leaked.
    std::fprintf(stderr, "Win32Toolkit: a posted call was dropped (error %lu)\n", GetLastError());
    delete heap;
  }
}

std::optional<std::vector<std::uint8_t>> Win32Toolkit::LoadResource(std::string_view type,
                                                                    std::string_view name) const {
  return ReadResource(impl_->instance, type, name);
}

std::uint32_t Win32Toolkit::GetTickCount() const {
  return ::GetTickCount();
}

void Win32Toolkit::Sleep(unsigned ms) {
  ::Sleep(ms);
}

HWND Win32Toolkit::Window() const {
  return impl_->form;
}

void Win32Toolkit::InstallHooks(std::function<void(const MSG&)> posted,
                                std::function<LRESULT(WPARAM, LPARAM)> copyData) {
  impl_->postedHook = std::move(posted);
  impl_->copyDataHook = std::move(copyData);
}

void Win32Toolkit::OnSessionEnd(std::function<void()> putOff) {
  impl_->sessionEndPutOff = std::move(putOff);
}

HWND Win32Toolkit::ControlWindow(std::string_view name) const {
  const auto& tk = *impl_;
  if (const auto* c = tk.controls.labels.Get(name)) return c->Window();
  if (const auto* c = tk.controls.buttons.Get(name)) return c->Window();
  if (const auto* c = tk.controls.bars.Get(name)) return c->Window();
  if (tk.panel && name == tk.panelName) return tk.panel;
  return nullptr;
}

}  // namespace qel::ui

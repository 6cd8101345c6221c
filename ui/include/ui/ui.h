// The loader's own small window toolkit: just the controls and the message pump that the
// workflow needs. TForm1 sees nothing else of the screen. Implementations: ui/qt (the
// real window, Qt 6 Widgets), ui/win32 (the native Windows window), ui/fake (in memory, for
// headless tests) and ui/console (the command-line loader: changes told to the program).
//
// Threading: everything here belongs to the window thread, except Toolkit::Wake and
// Toolkit::Post, which any thread may call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::ui {

struct Rect {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
};

struct Font {
  int pixelSize = 11;  // character height in pixels at 96 dpi
  bool bold = false;
};

enum class ControlKind { Label, Button, ProgressBar };

// One row of the window's layout table.
struct ControlSpec {
  std::string_view name;  // "Label4", "Button1", ...
  ControlKind kind;
  Rect rect;
  std::string_view text;  // UTF-8
  Font font;
  bool visible;
};

struct FormSpec {
  std::string_view name;     // "Form1"
  std::string_view caption;  // UTF-8
  int clientWidth;
  int clientHeight;
  Font font;  // the form's default font
  std::string_view panelName;
  Rect panel;  // the panel that holds every control
};

class Control {
 public:
  virtual ~Control() = default;
  virtual void SetText(std::string_view utf8) = 0;
  virtual std::string Text() const = 0;
  virtual void SetVisible(bool visible) = 0;
  virtual bool Visible() const = 0;
};

class Label : public Control {};

class Button : public Control {
 public:
  // The handler runs on the window thread when the operator clicks (or presses the button).
  virtual void OnClick(std::function<void()> handler) = 0;
};

class ProgressBar {
 public:
  virtual ~ProgressBar() = default;
  virtual void SetRange(int min, int max) = 0;
  virtual void SetPosition(int position) = 0;
  virtual int Position() const = 0;
  virtual void SetVisible(bool visible) = 0;
  virtual bool Visible() const = 0;
};

class Timer {
 public:
  virtual ~Timer() = default;
  // Enabling (re)starts the interval.
  virtual void SetEnabled(bool enabled) = 0;
  virtual bool Enabled() const = 0;
  // Runs on the window thread each time the interval passes while enabled.
  virtual void OnTimer(std::function<void()> handler) = 0;
};

enum class BoxIcon { None, Error };

class Form {
 public:
  virtual ~Form() = default;
  // Outer size of the window (frame included), in pixels.
  virtual int Width() const = 0;
  virtual int Height() const = 0;
  virtual void Move(int left, int top) = 0;
  virtual void Show() = 0;
  // Asks to close, as the close box does: the close handler decides.
  virtual void Close() = 0;
  // The close handler: runs for Close(), for the close box, and when the window system
  // destroyed the window behind the program's back. Returning true lets the window close
  // (which ends the message loop); false keeps it open.
  virtual void OnCloseQuery(std::function<bool()> handler) = 0;
  // Closes the window now, without asking the handler; the message loop then ends.
  virtual void Destroy() = 0;
  virtual void SetEnabled(bool enabled) = 0;
  virtual bool Enabled() const = 0;
};

class Toolkit {
 public:
  virtual ~Toolkit() = default;

  // The application title (the title of every message box).
  virtual void SetTitle(std::string_view utf8) = 0;
  virtual std::string Title() const = 0;
  // Sets the icon of the application's windows from an embedded icon file (Qt resource path).
  virtual void SetIcon(std::string_view resourcePath) = 0;

  // Builds the form and its controls. Called once.
  virtual Form& CreateForm(const FormSpec& form, const ControlSpec* controls, int count) = 0;
  virtual Label& GetLabel(std::string_view name) = 0;
  virtual Button& GetButton(std::string_view name) = 0;
  virtual ProgressBar& GetProgressBar(std::string_view name) = 0;
  virtual Timer& CreateTimer(std::string_view name, unsigned intervalMs) = 0;

  // Full size of the primary screen, in pixels (not its work area).
  virtual int ScreenWidth() const = 0;
  virtual int ScreenHeight() const = 0;

  // Application-modal message box: title = the application title, one "OK" button taken by
  // Enter and Escape, centred on the screen, the form disabled while it shows. Returns when
  // the operator has closed it.
  virtual void MessageBox(std::string_view textUtf8, BoxIcon icon) = 0;
  // The window is closing: every message box open now closes (its MessageBox call returns
  // once control is back in that box's loop), and from now on every box closes again at once.
  virtual void CloseBoxesAtOnce() = 0;

  // Runs the message loop until the form is destroyed; returns the exit code.
  virtual int Run() = 0;
  // Handles every pending window message, then returns.
  virtual void ProcessMessages() = 0;
  // Sleeps until a window message arrives, Wake() is called, or ms have passed. What is
  // pending when it starts or arrives meanwhile (input, due timers, posted calls) is handled
  // before it returns, so no ProcessMessages is needed before it. Returns at once if a Wake()
  // came since the last wait (what is pending may then be left for the next). Never spins.
  virtual void WaitMessage(unsigned ms) = 0;
  // Thread-safe: ends the current (or next) WaitMessage.
  virtual void Wake() = 0;
  // Thread-safe: queues fn as a posted message; the window thread runs it in the loop or in
  // ProcessMessages.
  virtual void Post(std::function<void()> fn) = 0;

  // An item embedded into the program (resource type and name, e.g. "Bin", "Hex");
  // nullopt when the program carries no such item.
  virtual std::optional<std::vector<std::uint8_t>> LoadResource(std::string_view type,
                                                                std::string_view name) const = 0;

  // Millisecond tick counter; wraps at 2^32.
  virtual std::uint32_t GetTickCount() const = 0;
  // Sleeps without handling messages.
  virtual void Sleep(unsigned ms) = 0;
};

}  // namespace qel::ui

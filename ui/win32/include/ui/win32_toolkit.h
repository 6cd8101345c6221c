// The real loader window on Windows: plain Win32 controls (a static text per label, push
// buttons, msctls_progress32), texts in UTF-16 through the W calls, window timers, and
// MessageBoxW for the boxes.
//
// Construct and use it on one thread (the window thread); Wake and Post may come from any.
//
// Test probe: when the environment variable QEL_UI_TRACE names a file, every observable change
// (control texts, visibility, progress, message boxes, the form's states) is appended to it as
// one flushed JSON line, as the Qt window does. Without the variable nothing is written.
#pragma once

#include <windows.h>
// <windows.h> renames MessageBox to MessageBoxW; the toolkit's method keeps its own name.
#undef MessageBox

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/ui.h"

namespace qel::ui {

class Win32Toolkit final : public Toolkit {
 public:
  // instance: the module whose resources LoadResource and SetIcon read; nullptr = the program.
  explicit Win32Toolkit(HINSTANCE instance = nullptr);
  ~Win32Toolkit() override;
  Win32Toolkit(const Win32Toolkit&) = delete;
  Win32Toolkit& operator=(const Win32Toolkit&) = delete;

  void SetTitle(std::string_view utf8) override;
  std::string Title() const override;
  // resourcePath: the name of an icon group resource of the module ("MAINICON").
  void SetIcon(std::string_view resourcePath) override;
  Form& CreateForm(const FormSpec& form, const ControlSpec* controls, int count) override;
  Label& GetLabel(std::string_view name) override;
  Button& GetButton(std::string_view name) override;
  ProgressBar& GetProgressBar(std::string_view name) override;
  Timer& CreateTimer(std::string_view name, unsigned intervalMs) override;
  int ScreenWidth() const override;
  int ScreenHeight() const override;
  void MessageBox(std::string_view textUtf8, BoxIcon icon) override;
  void CloseBoxesAtOnce() override;
  int Run() override;
  void ProcessMessages() override;
  void WaitMessage(unsigned ms) override;
  void Wake() override;
  void Post(std::function<void()> fn) override;
  std::optional<std::vector<std::uint8_t>> LoadResource(std::string_view type,
                                                        std::string_view name) const override;
  std::uint32_t GetTickCount() const override;
  void Sleep(unsigned ms) override;

  // ---- Win32 only: what the host transport needs ----
  // The form's window (nullptr before CreateForm and after it is destroyed).
  HWND Window() const;
  // posted: sees every message the window thread takes from its queue (the loop, ProcessMessages,
  // WaitMessage), before it is handled as usual. copyData: the form's handler of WM_COPYDATA
  // sent to it; its return value is the message's result. Either may be empty.
  void InstallHooks(std::function<void(const MSG&)> posted,
                    std::function<LRESULT(WPARAM, LPARAM)> copyData);

  // The session ends (log off, shut down) and the system ends the program once the message
  // has returned. The toolkit closes the form then, as the close box does; when the close
  // handler puts the close off (a handler is still running), `putOff` runs instead, for what
  // must still go out. Empty: nothing more.
  void OnSessionEnd(std::function<void()> putOff);

  // ---- For tests: the window of a control by its name (the panel's too), or nullptr ----
  HWND ControlWindow(std::string_view name) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// UTF-8 <-> UTF-16, replacing what does not convert.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// A resource of the module as bytes (type and name as strings: "RCDATA" is not the number);
// nothing when there is no such resource.
std::optional<std::vector<std::uint8_t>> ReadResource(HMODULE module, std::string_view type,
                                                      std::string_view name);

// A failed GetMessage or PeekMessage (a result below 0) is an error of that call, not an end of
// the loop: under Wine a WM_COPYDATA of 2 MiB or more sent to us makes both fail with the
// fault's status (0xC0000005, negative) and the message is gone, so the MSG holds nothing to
// dispatch. Handle says so on stderr the first time, then waits for new input (at most
// kPauseMs), so a failure that repeats never spins.
class MessageReadFailure {
 public:
  static constexpr DWORD kPauseMs = 10;
  // program: what the line on stderr starts with.
  explicit MessageReadFailure(std::string program) : program_(std::move(program)) {}
  // call: the call that failed, for the line.
  void Handle(const char* call, BOOL result);

 private:
  std::string program_;
  bool said_ = false;
};

}  // namespace qel::ui

// The real loader window, with Qt 6 Widgets.
//
// Construct it on the thread that owns the QApplication, after the QApplication exists (the
// program's entry creates one from its argc/argv) and destroy it before the QApplication.
//
// Test probe: when the environment variable QEL_UI_TRACE names a file, every observable change
// (control texts, visibility, progress, message boxes, the form's states) is appended to it as
// one flushed JSON line. Without the variable nothing is written. QEL_UI_TRACE_DETAIL=states
// leaves out the progress bar's steps (its range and every other change are still traced).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/ui.h"

class QWidget;

namespace qel::ui {

class QtToolkit final : public Toolkit {
 public:
  // What the toolkit asks of the QApplication; call it before the QApplication is constructed.
  // On X11 the window's pixels go to the server through the connection, not shared memory.
  static void BeforeApplication();
  // Whether the QApplication will find a display to open (Qt aborts the program when it
  // finds none); when not, *why says which. Before the QApplication; the connection it makes
  // stays open until the toolkit is made.
  static bool DisplayReachable(std::string* why);

  QtToolkit();
  ~QtToolkit() override;
  QtToolkit(const QtToolkit&) = delete;
  QtToolkit& operator=(const QtToolkit&) = delete;

  void SetTitle(std::string_view utf8) override;
  std::string Title() const override;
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

  // The top-level window (nullptr before CreateForm); every widget's objectName is its
  // control name, for tests and screenshots.
  QWidget* Window() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::ui

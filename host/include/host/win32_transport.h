// The host messages as real window messages (Windows only): "WM_QEL_Request" broadcast to
// every application, "WM_QEL_Answer" posted back, WM_COPYDATA sent both ways
// (docs/host-messages.md, "On Windows").
//
// A handle is the window handle's 32 bits as 8 hexadecimal digits ("0001002A"); the zero
// handle is empty. The answer's sender is its wParam and a WM_COPYDATA's sender is its
// wParam: window messages carry no sender of their own, so that is all the loader can know.
//
// All methods on the window thread.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <optional>

#include "host/transport.h"
#include "host/window_messages.h"

namespace qel::host {

// What the transport needs of the loader's window; the Win32 toolkit provides it.
struct Win32Window {
  // The window that broadcasts and receives; nullptr until the form exists.
  std::function<HWND()> handle;
  // Installs the two hooks. `posted` sees every message the window thread takes from its
  // queue (main loop and message pumping), before its normal handling. `copyData` is called by
  // the window procedure for WM_COPYDATA sent to the window, with its wParam and lParam; what
  // it returns is the message's result.
  std::function<void(std::function<void(const MSG&)> posted,
                     std::function<LRESULT(WPARAM, LPARAM)> copyData)>
      install;
};

class Win32Transport : public Transport {
 public:
  explicit Win32Transport(Win32Window window);

  // Registers "WM_QEL_Request" and "WM_QEL_Answer". False when either fails.
  bool RegMsg() override;
  Handle Self() const override;
  void SetEvents(Events events) override;
  // BroadcastSystemMessageA(BSF_IGNORECURRENTTASK | BSF_POSTMESSAGE, BSM_APPLICATIONS,
  // "WM_QEL_Request", our window, 0).
  void Broadcast() override;
  // SendMessageTimeoutA(to, WM_COPYDATA, our window, block), SMTO_NORMAL, `bound`: while it
  // waits, WM_COPYDATA sent to our window is handled and nothing posted is.
  SendStatus SendCopyData(const Handle& to, std::uint32_t dwData,
                          std::span<const std::uint8_t> data,
                          std::chrono::milliseconds bound) override;

  UINT RequestMessage() const { return request_; }
  UINT AnswerMessage() const { return answer_; }

 private:
  void OnPosted(const MSG& msg);
  LRESULT OnCopyData(WPARAM wParam, LPARAM lParam);

  Win32Window window_;
  Events events_;
  UINT request_ = 0;
  UINT answer_ = 0;
};

}  // namespace qel::host

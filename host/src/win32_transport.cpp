#include "host/win32_transport.h"

#include <algorithm>
#include <string>

namespace qel::host {

namespace {

std::uint32_t BitsOf(WPARAM wParam) {
  return static_cast<std::uint32_t>(wParam);
}

std::uint32_t BitsOf(HWND hwnd) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(hwnd));
}

}  // namespace

Win32Transport::Win32Transport(Win32Window window) : window_(std::move(window)) {
  if (window_.install) {
    window_.install([this](const MSG& msg) { OnPosted(msg); },
                    [this](WPARAM wParam, LPARAM lParam) { return OnCopyData(wParam, lParam); });
  }
}

bool Win32Transport::RegMsg() {
  request_ = RegisterWindowMessageA(kRequestMessage);
  answer_ = RegisterWindowMessageA(kAnswerMessage);
  return request_ != 0 && answer_ != 0;
}

Handle Win32Transport::Self() const {
  return HandleOf(window_.handle ? BitsOf(window_.handle()) : 0);
}

void Win32Transport::SetEvents(Events events) {
  events_ = std::move(events);
}

void Win32Transport::Broadcast() {
  HWND self = window_.handle ? window_.handle() : nullptr;
  if (request_ == 0 || self == nullptr) return;
  DWORD recipients = BSM_APPLICATIONS;
  // Posted: nobody is waited for. The result is not examined.
  BroadcastSystemMessageA(BSF_IGNORECURRENTTASK | BSF_POSTMESSAGE, &recipients, request_,
                          reinterpret_cast<WPARAM>(self), 0);
}

SendStatus Win32Transport::SendCopyData(const Handle& to, std::uint32_t dwData,
                                        std::span<const std::uint8_t> data,
                                        std::chrono::milliseconds bound) {
  const std::optional<std::uint32_t> bits = HwndBitsOf(to);
  // 0xFFFF is HWND_BROADCAST: a host that names it must not make us send our text to every
  // window on the desktop.
  if (!bits || *bits == 0xFFFF) return SendStatus::NoReceiver;
  HWND target = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(*bits));
  HWND self = window_.handle ? window_.handle() : nullptr;

  COPYDATASTRUCT block{};
  block.dwData = dwData;
  block.cbData = static_cast<DWORD>(data.size());
  // The receiver reads at most cbData bytes; a copy keeps the const data out of its reach.
  std::string text(data.begin(), data.end());
  block.lpData = text.empty() ? nullptr : text.data();

  // No time left: the platform's 0 would still hand the message over and return late.
  if (bound.count() <= 0) return SendStatus::TimedOut;
  const auto ms = std::min<std::chrono::milliseconds::rep>(bound.count(), 0x7FFFFFFF);
  DWORD_PTR result = 0;
  SetLastError(0);
  if (SendMessageTimeoutA(target, WM_COPYDATA, reinterpret_cast<WPARAM>(self),
                          reinterpret_cast<LPARAM>(&block), SMTO_NORMAL, static_cast<UINT>(ms),
                          &result) != 0) {
    return SendStatus::Delivered;
  }
  return GetLastError() == ERROR_TIMEOUT ? SendStatus::TimedOut : SendStatus::NoReceiver;
}

void Win32Transport::OnPosted(const MSG& msg) {
  // Only posted messages pass here, so a host that sends its answer is not heard.
  if (answer_ == 0 || msg.message != answer_ || !events_.answer) return;
  const Handle host = HandleOf(BitsOf(msg.wParam));
  events_.answer(host, host, static_cast<std::int32_t>(msg.lParam));
}

LRESULT Win32Transport::OnCopyData(WPARAM wParam, LPARAM lParam) {
  if (!events_.copyData) return 0;
  const auto* system = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
  CopyDataBlock block;
  if (system != nullptr) block = {system->dwData, system->cbData, system->lpData};
  const std::optional<ReceivedCopyData> in =
      UnpackCopyData(static_cast<std::uintptr_t>(wParam), system != nullptr ? &block : nullptr);
  if (in) events_.copyData(in->sender, in->dwData, in->data);
  return 0;
}

}  // namespace qel::host

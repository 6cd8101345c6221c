// The loader's side of a host transport for the host tests: its handlers record what
// arrives, and whether it arrived while one of our own sends was waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/transport.h"

namespace qel::support {

inline std::span<const std::uint8_t> TextBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// T: the transport under test, built from the arguments given.
template <class T>
struct LoaderRecorder {
  template <class... Args>
  explicit LoaderRecorder(Args&&... args) : transport(std::forward<Args>(args)...) {
    transport.SetEvents({
        [this](const host::Handle& sender, const std::string& wParam, std::int32_t lParam) {
          answers.push_back({sender, wParam, lParam});
        },
        [this](const host::Handle& sender, std::uint32_t dwData,
               std::span<const std::uint8_t> data) {
          copies.push_back({sender, dwData, std::string(data.begin(), data.end()), sending});
        },
    });
  }
  // Sends the text's characters (no zero) as WM_COPYDATA and waits, as the loader does.
  host::SendStatus Send(const host::Handle& to, std::string_view text,
                        std::chrono::milliseconds bound = std::chrono::milliseconds{5000}) {
    sending = true;
    const auto status = transport.SendCopyData(to, 0, TextBytes(text), bound);
    sending = false;
    return status;
  }

  struct Answer {
    host::Handle sender;
    std::string wParam;
    std::int32_t lParam;
  };
  struct Copy {
    host::Handle sender;
    std::uint32_t dwData;
    std::string text;
    bool duringSend;
  };
  T transport;
  bool sending = false;
  std::vector<Answer> answers;
  std::vector<Copy> copies;
};

}  // namespace qel::support

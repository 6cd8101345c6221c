// What the backends read off their wires before it is stream data, as pure functions: the
// socket bus's greeting line and the FTDI chip's IN packets. No I/O, so the fuzzer and the
// tests run exactly what the backends run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::d2xx {

// The two lines a socket-bus device greets a connection with (newline included): every side
// of the bus (the socket bus, the Windows stand-in driver, the simulator) takes them from here.
inline constexpr std::string_view kGreetingOpen = "OPEN\n";
inline constexpr std::string_view kGreetingBusy = "BUSY\n";

// Longer than "OPEN" or "BUSY" by far; a device that sends more without a newline is not one.
inline constexpr std::size_t kMaxGreetingLine = 64;

// The first line a socket-bus device sends on a connection: "OPEN\n" when it takes the open
// (what follows the newline is already the device's stream), "BUSY\n" or anything else when
// it does not. Fed the chunks in the order received, each of any size.
class GreetingReader {
 public:
  enum class Status {
    kMore,     // no newline yet: feed the next chunk
    kOpen,     // the line was exactly "OPEN"
    kBusy,     // the line was exactly "BUSY": another program has the device open
    kRefused,  // another line, or more than kMaxGreetingLine bytes without a newline
  };
  struct Step {
    Status status = Status::kMore;
    // With kOpen: the bytes of this chunk after the newline (a view into the chunk).
    std::span<const std::uint8_t> early;
  };

  // After a verdict the reader keeps it; later chunks are not looked at.
  Step Feed(std::span<const std::uint8_t> chunk);

 private:
  std::string line_;
  Status verdict_ = Status::kMore;
};

// Every IN packet of an FTDI chip starts with its two modem-status bytes.
inline constexpr std::size_t kFtdiStatusBytes = 2;

// Appends to *out the data of one completed bulk IN transfer: consecutive packets of `packet`
// bytes (the last may be shorter), each without its two status bytes. A packet of two bytes or
// fewer is status only; with a packet size of two or less nothing is data.
void AppendFtdiInData(std::span<const std::uint8_t> transfer, std::size_t packet,
                      std::vector<std::uint8_t>* out);

}  // namespace qel::d2xx

// libFuzzer target for the D-Bus transport's decision on a delivered call, from its header:
// ours only as a method call to our interface (or none named) with one of our two members,
// delivered only with that member's exact signature, refused with an error otherwise.
//
// Input: one flag byte (bit 0: a method call), then interface, member and signature, each
// ended by a zero byte (what is missing is empty).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "host/bus_messages.h"
#include "host/transport.h"

namespace {

QEL_HARNESS std::string_view Field(std::string_view* rest) {
  const std::size_t end = rest->find('\0');
  const std::string_view field = rest->substr(0, end);
  *rest = end == std::string_view::npos ? std::string_view{} : rest->substr(end + 1);
  return field;
}

}  // namespace

extern "C" QEL_HARNESS int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qel::fuzz::Require;
  using namespace qel::host;
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  BusCallHeader header;
  header.methodCall = (data[0] & 1) != 0;
  header.interface = Field(&rest);
  header.member = Field(&rest);
  header.signature = Field(&rest);

  const BusCallKind kind = KindOfCall(header);
  const bool ours_interface =
      header.interface.empty() || header.interface == std::string_view(kInterfaceName);
  const bool answer = header.member == std::string_view(kAnswerMessage);
  const bool copy = header.member == std::string_view(kCopyDataMessage);
  if (!header.methodCall || !ours_interface || !(answer || copy)) {
    Require(kind == BusCallKind::kNotOurs);
  } else if (answer) {
    Require(kind == (header.signature == "si" ? BusCallKind::kAnswer : BusCallKind::kBadArguments));
  } else {
    Require(kind ==
            (header.signature == "suay" ? BusCallKind::kCopyData : BusCallKind::kBadArguments));
  }
  return 0;
}

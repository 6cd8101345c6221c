#include "host/bus_messages.h"

#include "host/transport.h"

namespace qel::host {

BusCallKind KindOfCall(const BusCallHeader& header) {
  if (!header.methodCall) return BusCallKind::kNotOurs;
  if (!header.interface.empty() && header.interface != kInterfaceName) return BusCallKind::kNotOurs;
  if (header.member == kAnswerMessage) {
    return header.signature == "si" ? BusCallKind::kAnswer : BusCallKind::kBadArguments;
  }
  if (header.member == kCopyDataMessage) {
    return header.signature == "suay" ? BusCallKind::kCopyData : BusCallKind::kBadArguments;
  }
  return BusCallKind::kNotOurs;
}

}  // namespace qel::host

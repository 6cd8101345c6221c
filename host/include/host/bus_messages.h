// Which of our methods a call on the session bus is, from its header alone, as a pure function:
// the D-Bus transport decides with it before it reads any argument (Qt has unpacked the
// message), and the tests and the fuzzer call it on headers of their own.
#pragma once

#include <string_view>

namespace qel::host {

// Where the loader and the host serve the messages: the object and its interface.
inline constexpr const char* kObjectPath = "/org/qel/WindowMessages1";
inline constexpr const char* kInterfaceName = "org.qel.WindowMessages1";

// The header fields of a message delivered to our object.
struct BusCallHeader {
  bool methodCall = false;     // a method call (not a signal, reply or error)
  std::string_view interface;  // empty: the caller named none, which D-Bus allows
  std::string_view member;
  std::string_view signature;  // of its arguments, e.g. "si"
};

enum class BusCallKind {
  kNotOurs,       // not a method of ours: left to the bus library (it answers unknown methods)
  kBadArguments,  // one of ours with other arguments: answered with an error, nothing delivered
  kAnswer,        // "WM_QEL_Answer"(s wParam, i lParam)
  kCopyData,      // "WM_COPYDATA"(s wParam, u dwData, ay data)
};

BusCallKind KindOfCall(const BusCallHeader& header);

}  // namespace qel::host

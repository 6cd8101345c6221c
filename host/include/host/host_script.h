// How a host application behaves toward the loader, whatever carries its messages: which
// broadcasts it answers and how often, what a received text makes it do (stall, hand the
// device over or take it back, reply to the version query, from inside its handler or after
// it) and when it has heard enough. The in-memory fake host and both host simulators (D-Bus
// and window messages) run the same script; each only carries out the steps.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/reply.h"
#include "host/transport.h"

namespace qel::host {

struct HostScript {
  bool answerBroadcast = true;  // answer every broadcast...
  int answers = 1;              // ...this many times
  // The wParam the answer and the sends claim; empty: the host's own handle.
  std::string claimedHandle = {};
  // The reply to "02B1"; nullopt: never replies.
  std::optional<std::string> reply = "04AF0207";
  // Sends the reply from inside its handler for "02B1" (a blocking send back), instead of
  // after the handler has returned.
  bool replyInsideHandler = false;
  // Stops handling WM_COPYDATA (for stallMs; only on stallOn when that is set).
  bool stall = false;
  std::string stallOn = {};
  int stallMs = 30000;
  // The answers go out this long after the broadcast.
  int answerAfterMs = 0;
  // Holds the device, hands it over on "03B000" and takes it back on "03B001".
  bool holdDevice = false;
  // Has heard enough after this many received messages (0: never).
  int exitAfter = 0;
};

enum class DeviceStep { Keep, Release, TakeBack };

// What the host does with one received text, in this order.
struct CopyDataSteps {
  std::optional<int> stallMs;  // stalls first, for this long
  DeviceStep device = DeviceStep::Keep;
  std::optional<std::string> reply;  // then sends this back to the sender
  bool replyInside = false;          // from inside the handler (else once it has returned)
};

class HostBehaviour {
 public:
  explicit HostBehaviour(HostScript script = {}) : script_(std::move(script)) {}
  HostScript& Script() { return script_; }
  const HostScript& Script() const { return script_; }

  // How many answers go back to the loader that broadcast with this handle: none to the zero
  // handle, where no answer could go.
  int AnswersTo(const Handle& loader) const;
  // Whether a WM_COPYDATA with this text meets the host stalled.
  bool StallsOn(std::string_view text) const;
  CopyDataSteps OnCopyData(std::string_view text) const;
  // One more message received; true for the one after which the host has heard enough.
  bool Received();

 private:
  HostScript script_;
  int received_ = 0;
};

}  // namespace qel::host

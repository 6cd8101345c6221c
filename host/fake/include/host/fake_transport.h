// An in-memory bus for headless tests: the loader's FakeTransport and scriptable FakeHosts,
// each a party with a handle ":fake.N". Everything that passes is recorded.
//
// Delivery, as on the real bus: the broadcast and the answer are posted (they run through
// the receiver's poster, e.g. the window toolkit's Post); a WM_COPYDATA sent to a FakeHost
// runs its handler at once and returns when it has; one sent to a FakeTransport runs its
// copyData at once when that party is itself waiting inside SendCopyData (the nested case),
// else it is posted. A stalled host costs the bound: the bus calls its stall hook with the
// bound (tests advance a virtual clock there) and the send returns TimedOut.
//
// Meant for one thread (the test's window thread); the log is safe to read from others.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/host_script.h"
#include "host/transport.h"

namespace qel::host {

// One message that passed the bus.
struct FakeMessage {
  Handle from;          // as the bus reports it
  Handle to;            // empty for the broadcast
  std::string message;  // kRequestMessage, kAnswerMessage or kCopyDataMessage
  std::string wParam;   // as the sender claims it
  std::int32_t lParam = 0;
  std::uint32_t dwData = 0;
  std::vector<std::uint8_t> data;  // cbData = data.size()
  // NoReceiver when nobody had the handle, TimedOut when the receiver was stalled.
  SendStatus status = SendStatus::Delivered;

  std::string Text() const { return std::string(data.begin(), data.end()); }
};

class FakeBus {
 public:
  // available = false: there is no bus; RegMsg fails and nothing reaches anybody.
  explicit FakeBus(bool available = true);
  ~FakeBus();
  FakeBus(const FakeBus&) = delete;
  FakeBus& operator=(const FakeBus&) = delete;

  bool Available() const { return available_; }
  std::vector<FakeMessage> Log() const;
  std::vector<FakeMessage> LogTo(const Handle& to) const;
  std::vector<FakeMessage> LogFrom(const Handle& from) const;
  void ClearLog();
  // Called with the sender's bound whenever a send meets a stalled receiver.
  void OnStall(std::function<void(std::chrono::milliseconds)> hook);

  // ---- For the parties ----
  struct Endpoint {
    virtual ~Endpoint() = default;
    virtual void OnRequest(const FakeMessage&) {}
    virtual void OnAnswer(const FakeMessage&) {}
    virtual void OnCopyData(const FakeMessage&) {}
    virtual bool RunsCopyDataAtOnce() const = 0;
    // The receiver handles no WM_COPYDATA like this one now.
    virtual bool Stalled(const FakeMessage&) const { return false; }
    Poster poster;  // empty: run at once
  };
  Handle Join(Endpoint& endpoint);
  void Leave(const Handle& handle);
  void Broadcast(const Handle& from, const std::string& wParam, std::int32_t lParam);
  void PostAnswer(const Handle& from, const Handle& to, const std::string& wParam,
                  std::int32_t lParam);
  // The blocking send: returns once the receiver has handled it (or was stalled).
  SendStatus SendCopyData(const Handle& from, const Handle& to, const std::string& wParam,
                          std::uint32_t dwData, std::span<const std::uint8_t> data,
                          std::chrono::milliseconds bound);
  // The receiver handles it in its own time (through its poster); returns NoReceiver or
  // Delivered at once.
  SendStatus PostCopyData(const Handle& from, const Handle& to, const std::string& wParam,
                          std::uint32_t dwData, std::span<const std::uint8_t> data);

 private:
  using Handler = void (Endpoint::*)(const FakeMessage&);
  Endpoint* Find(const Handle& handle) const;
  void Record(const FakeMessage& m);
  // Runs the handler through the endpoint's poster, if the endpoint still exists then.
  void Deliver(const Handle& to, Handler handler, FakeMessage m);

  const bool available_;
  mutable std::mutex mutex_;
  std::map<Handle, Endpoint*> parties_;
  std::vector<FakeMessage> log_;
  std::function<void(std::chrono::milliseconds)> stallHook_;
  unsigned next_ = 1;
  std::shared_ptr<FakeBus*> self_;  // lets posted deliveries see whether the bus still exists
};

// The loader's side.
class FakeTransport : public Transport, private FakeBus::Endpoint {
 public:
  FakeTransport(FakeBus& bus, Poster post);
  ~FakeTransport() override;

  bool RegMsg() override;
  Handle Self() const override { return self_; }
  void SetEvents(Events events) override { events_ = std::move(events); }
  void Broadcast() override;
  SendStatus SendCopyData(const Handle& to, std::uint32_t dwData,
                          std::span<const std::uint8_t> data,
                          std::chrono::milliseconds bound) override;

  // True while SendCopyData waits (nested sends count).
  bool Waiting() const { return waiting_ > 0; }

 private:
  void OnAnswer(const FakeMessage& m) override;
  void OnCopyData(const FakeMessage& m) override;
  bool RunsCopyDataAtOnce() const override { return waiting_ > 0; }

  FakeBus& bus_;
  Handle self_;
  Events events_;
  int waiting_ = 0;
};

// The fake host runs the host application's script; a stall there costs the sender its bound.
using FakeHostScript = HostScript;

// A host application as the loader meets it.
class FakeHost : private FakeBus::Endpoint {
 public:
  // poster: how the host's own handling of posted messages is scheduled (e.g. delayed, to
  // answer late); empty: at once.
  explicit FakeHost(FakeBus& bus, FakeHostScript script = {}, Poster post = {});
  ~FakeHost() override;

  const Handle& Self() const { return self_; }
  FakeHostScript& Script() { return behaviour_.Script(); }

  // Posts "WM_QEL_Answer"(claimed handle, 0) to `to`.
  void Answer(const Handle& to);
  // Sends a text (its characters, no zero) as WM_COPYDATA to `to`, posted: the receiver
  // handles it in its own time.
  SendStatus Send(const Handle& to, std::string_view text, std::uint32_t dwData = 0);
  // The blocking form, as from inside a handler.
  SendStatus SendAndWait(const Handle& to, std::string_view text,
                         std::chrono::milliseconds bound = std::chrono::milliseconds{5000});

  // What this host has handled (broadcasts and WM_COPYDATA; not what met it stalled), in order.
  std::vector<FakeMessage> Received() const;
  // The texts of the WM_COPYDATA it handled.
  std::vector<std::string> Texts() const;

 private:
  void OnRequest(const FakeMessage& m) override;
  void OnCopyData(const FakeMessage& m) override;
  bool RunsCopyDataAtOnce() const override { return true; }
  bool Stalled(const FakeMessage& m) const override { return behaviour_.StallsOn(m.Text()); }
  std::string Claim() const {
    const std::string& claimed = behaviour_.Script().claimedHandle;
    return claimed.empty() ? self_ : claimed;
  }

  FakeBus& bus_;
  HostBehaviour behaviour_;
  Handle self_;
  std::vector<FakeMessage> received_;
};

}  // namespace qel::host

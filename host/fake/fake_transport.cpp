#include "host/fake_transport.h"

#include <utility>

namespace qel::host {

// ---------------------------------------------------------------------------- FakeBus

FakeBus::FakeBus(bool available) : available_(available), self_(std::make_shared<FakeBus*>(this)) {}

FakeBus::~FakeBus() = default;

std::vector<FakeMessage> FakeBus::Log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

// Matches the recorded receiver exactly. A broadcast is recorded with an empty `to`, so it is not
// listed under the parties that received it.
std::vector<FakeMessage> FakeBus::LogTo(const Handle& to) const {
  std::lock_guard lock(mutex_);
  std::vector<FakeMessage> out;
  for (const auto& m : log_)
    if (m.to == to) out.push_back(m);
  return out;
}

std::vector<FakeMessage> FakeBus::LogFrom(const Handle& from) const {
  std::lock_guard lock(mutex_);
  std::vector<FakeMessage> out;
  for (const auto& m : log_)
    if (m.from == from) out.push_back(m);
  return out;
}

void FakeBus::ClearLog() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

void FakeBus::OnStall(std::function<void(std::chrono::milliseconds)> hook) {
  std::lock_guard lock(mutex_);
  stallHook_ = std::move(hook);
}

// The bus stores a plain pointer and does not own the endpoint, which therefore has to Leave
// before it is destroyed. Leave does not give numbers back, so a delivery still queued for a
// departed party does not reach a newcomer.
Handle FakeBus::Join(Endpoint& endpoint) {
  std::lock_guard lock(mutex_);
  Handle handle = ":fake." + std::to_string(next_++);
  parties_[handle] = &endpoint;
  return handle;
}

void FakeBus::Leave(const Handle& handle) {
  std::lock_guard lock(mutex_);
  parties_.erase(handle);
}

// The lock ends with this call, so the returned pointer is good only until that endpoint leaves.
FakeBus::Endpoint* FakeBus::Find(const Handle& handle) const {
  std::lock_guard lock(mutex_);
  const auto it = parties_.find(handle);
  return it == parties_.end() ? nullptr : it->second;
}

void FakeBus::Record(const FakeMessage& m) {
  std::lock_guard lock(mutex_);
  log_.push_back(m);
}

void FakeBus::Deliver(const Handle& to, Handler handler, FakeMessage m) {
  Endpoint* endpoint = Find(to);
  if (endpoint == nullptr) return;
  // The bus holds the one lasting reference to self_, so once it is destroyed lock() yields null
  // and a delivery still queued in a poster does nothing.
  std::weak_ptr<FakeBus*> alive = self_;
  auto run = [alive, to, handler, m = std::move(m)] {
    const auto bus = alive.lock();
    if (!bus) return;
    // Looked up again by handle, because the party may have left between posting and running; the
    // pointer found above could be dangling by now.
    if (Endpoint* e = (*bus)->Find(to)) (e->*handler)(m);
  };
  if (endpoint->poster)
    endpoint->poster(std::move(run));
  else
    run();
}

void FakeBus::Broadcast(const Handle& from, const std::string& wParam, std::int32_t lParam) {
  // One log entry with an empty receiver, however many parties get the message.
  FakeMessage m{from, {}, kRequestMessage, wParam, lParam, 0, {}, SendStatus::Delivered};
  Record(m);
  std::vector<Handle> others;
  {
    // Only the handles are copied under the lock. A handler run at once may answer through
    // PostAnswer, which locks the same non-recursive mutex, and may change parties_ during the
    // loop.
    std::lock_guard lock(mutex_);
    for (const auto& [handle, endpoint] : parties_)
      if (handle != from) others.push_back(handle);
  }
  for (const auto& handle : others) Deliver(handle, &Endpoint::OnRequest, m);
}

void FakeBus::PostAnswer(const Handle& from, const Handle& to, const std::string& wParam,
                         std::int32_t lParam) {
  FakeMessage m{from, to, kAnswerMessage, wParam, lParam, 0, {}, SendStatus::Delivered};
  // The status is settled before Record, so the log also shows answers that found nobody.
  if (Find(to) == nullptr) m.status = SendStatus::NoReceiver;
  Record(m);
  if (m.status == SendStatus::Delivered) Deliver(to, &Endpoint::OnAnswer, std::move(m));
}

SendStatus FakeBus::SendCopyData(const Handle& from, const Handle& to, const std::string& wParam,
                                 std::uint32_t dwData, std::span<const std::uint8_t> data,
                                 std::chrono::milliseconds bound) {
  FakeMessage m{from, to,     kCopyDataMessage,           wParam,
                0,    dwData, {data.begin(), data.end()}, SendStatus::Delivered};
  Endpoint* endpoint = to.empty() ? nullptr : Find(to);
  if (endpoint == nullptr) {
    m.status = SendStatus::NoReceiver;
  } else if (endpoint->Stalled(m)) {
    m.status = SendStatus::TimedOut;
  }
  Record(m);
  if (m.status == SendStatus::TimedOut) {
    std::function<void(std::chrono::milliseconds)> hook;
    {
      std::lock_guard lock(mutex_);
      hook = stallHook_;
    }
    if (hook) hook(bound);
    return SendStatus::TimedOut;
  }
  if (m.status == SendStatus::NoReceiver) return SendStatus::NoReceiver;
  if (endpoint->RunsCopyDataAtOnce())
    endpoint->OnCopyData(m);
  else
    Deliver(to, &Endpoint::OnCopyData, std::move(m));
  return SendStatus::Delivered;
}

SendStatus FakeBus::PostCopyData(const Handle& from, const Handle& to, const std::string& wParam,
                                 std::uint32_t dwData, std::span<const std::uint8_t> data) {
  FakeMessage m{from, to,     kCopyDataMessage,           wParam,
                0,    dwData, {data.begin(), data.end()}, SendStatus::Delivered};
  if (to.empty() || Find(to) == nullptr) m.status = SendStatus::NoReceiver;
  Record(m);
  if (m.status == SendStatus::NoReceiver) return SendStatus::NoReceiver;
  Deliver(to, &Endpoint::OnCopyData, std::move(m));
  return SendStatus::Delivered;
}

// ---------------------------------------------------------------------- FakeTransport

FakeTransport::FakeTransport(FakeBus& bus, Poster post) : bus_(bus) {
  poster = std::move(post);
}

FakeTransport::~FakeTransport() {
  // An empty handle means RegMsg never joined the bus, so there is nothing to leave.
  if (!self_.empty()) bus_.Leave(self_);
}

bool FakeTransport::RegMsg() {
  if (!bus_.Available()) return false;
  // A repeated call keeps the first handle instead of joining twice.
  if (self_.empty()) self_ = bus_.Join(*this);
  return true;
}

void FakeTransport::Broadcast() {
  if (self_.empty()) return;
  bus_.Broadcast(self_, self_, 0);
}

SendStatus FakeTransport::SendCopyData(const Handle& to, std::uint32_t dwData,
                                       std::span<const std::uint8_t> data,
                                       std::chrono::milliseconds bound) {
  if (self_.empty() || to.empty()) return SendStatus::NoReceiver;
  // A count and not a flag, because a copyData handler run during the wait may send again: 1, 2,
  // back to 1. With a flag the inner send would end the outer wait's state too early.
  ++waiting_;
  const auto status = bus_.SendCopyData(self_, to, self_, dwData, data, bound);
  --waiting_;
  return status;
}

void FakeTransport::OnAnswer(const FakeMessage& m) {
  if (events_.answer) events_.answer(m.from, m.wParam, m.lParam);
}

void FakeTransport::OnCopyData(const FakeMessage& m) {
  // The handler gets a view of m.data, valid only during the call.
  if (events_.copyData) events_.copyData(m.from, m.dwData, m.data);
}

// --------------------------------------------------------------------------- FakeHost

FakeHost::FakeHost(FakeBus& bus, FakeHostScript script, Poster post)
    : bus_(bus), behaviour_(std::move(script)) {
  poster = std::move(post);
  self_ = bus_.Join(*this);
}

FakeHost::~FakeHost() {
  bus_.Leave(self_);
}

void FakeHost::Answer(const Handle& to) {
  // The bus records self_ as the sender while wParam carries the claimed handle, so a script can
  // make the two differ.
  bus_.PostAnswer(self_, to, Claim(), 0);
}

namespace {
std::span<const std::uint8_t> Bytes(std::string_view text) {
  // A view without a copy; the bus copies the bytes into its FakeMessage before the send returns.
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
}  // namespace

SendStatus FakeHost::Send(const Handle& to, std::string_view text, std::uint32_t dwData) {
  return bus_.PostCopyData(self_, to, Claim(), dwData, Bytes(text));
}

SendStatus FakeHost::SendAndWait(const Handle& to, std::string_view text,
                                 std::chrono::milliseconds bound) {
  return bus_.SendCopyData(self_, to, Claim(), 0, Bytes(text), bound);
}

std::vector<FakeMessage> FakeHost::Received() const {
  return received_;
}

std::vector<std::string> FakeHost::Texts() const {
  std::vector<std::string> out;
  for (const auto& m : received_)
    if (m.message == kCopyDataMessage) out.push_back(m.Text());
  return out;
}

void FakeHost::OnRequest(const FakeMessage& m) {
  received_.push_back(m);
  // The answer goes to the handle that came with the broadcast.
  const int answers = behaviour_.AnswersTo(m.wParam);
  for (int i = 0; i < answers; ++i) bus_.PostAnswer(self_, m.wParam, Claim(), 0);
}

void FakeHost::OnCopyData(const FakeMessage& m) {
  received_.push_back(m);
  // A stalled host never gets here; the fake holds no device.
  const CopyDataSteps steps = behaviour_.OnCopyData(m.Text());
  if (!steps.reply) return;
  if (steps.replyInside)
    SendAndWait(m.wParam, *steps.reply);
  else
    Send(m.wParam, *steps.reply);
}

}  // namespace qel::host

#include "host/dbus_transport.h"

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QObject>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

namespace qel::host {

namespace {

const QString kPath = QString::fromLatin1(kObjectPath);
const QString kInterface = QString::fromLatin1(kInterfaceName);

const char* const kIntrospection = R"(  <interface name="org.qel.WindowMessages1">
    <signal name="WM_QEL_Request">
      <arg name="wParam" type="s"/>
      <arg name="lParam" type="i"/>
    </signal>
    <method name="WM_QEL_Answer">
      <arg name="wParam" type="s" direction="in"/>
      <arg name="lParam" type="i" direction="in"/>
      <annotation name="org.freedesktop.DBus.Method.NoReply" value="true"/>
    </method>
    <method name="WM_COPYDATA">
      <arg name="wParam" type="s" direction="in"/>
      <arg name="dwData" type="u" direction="in"/>
      <arg name="data" type="ay" direction="in"/>
      <arg name="result" type="i" direction="out"/>
    </method>
  </interface>
)";

std::string_view View(const QByteArray& bytes) {
  return {bytes.constData(), static_cast<std::size_t>(bytes.size())};
}

// A WM_COPYDATA call waiting for the window thread; answered once handled.
struct Incoming {
  Handle sender;
  std::uint32_t dwData = 0;
  std::vector<std::uint8_t> data;
  // Kept because the reply is built from the original call, long after handleMessage has returned.
  QDBusMessage call;
};

// The outcome of one SendCopyData, filled in by the bus side.
struct CallState {
  // Both fields are guarded by Shared::mutex. The waiter and the CallWatch share ownership, so an
  // outcome that arrives after the waiter gave up still has somewhere to go.
  bool done = false;
  SendStatus status = SendStatus::TimedOut;
};

}  // namespace

// What the bus side and the posted deliveries share with the window thread.
struct Shared {
  std::mutex mutex;
  std::condition_variable cv;  // an incoming WM_COPYDATA queued, or a send finished
  std::deque<Incoming> incoming;
  // An unconnected placeholder until RegMsg stores the real connection.
  QDBusConnection connection{QString()};
  Poster poster;
  Events events;  // window thread only

  // Window thread: runs the handler, then lets the sender's call return.
  void Serve(Incoming in) {
    // Called with the mutex released: the handler may itself call SendCopyData, which locks it.
    // The reply of 0 goes out even when no handler is installed.
    if (events.copyData) events.copyData(in.sender, in.dwData, in.data);
    connection.send(in.call.createReply(QVariant::fromValue<std::int32_t>(0)));
  }

  // Window thread: the oldest incoming call, if a wait has not handled it already.
  void HandleOne() {
    std::unique_lock lock(mutex);
    // Each queued call also posts one HandleOne, but a waiting send may take calls first. With A
    // and B queued and A served by a wait, the first post serves B and the second finds nothing.
    if (incoming.empty()) return;
    Incoming in = std::move(incoming.front());
    incoming.pop_front();
    lock.unlock();
    Serve(std::move(in));
  }
};

namespace {

// The exported /org/qel/WindowMessages1. Runs off the window thread: it only queues and posts.
class Exporter : public QDBusVirtualObject {
 public:
  explicit Exporter(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  QString introspect(const QString&) const override { return QString::fromLatin1(kIntrospection); }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    const QByteArray interface = message.interface().toUtf8();
    const QByteArray member = message.member().toUtf8();
    const QByteArray signature = message.signature().toUtf8();
    const BusCallKind kind = KindOfCall({message.type() == QDBusMessage::MethodCallMessage,
                                         View(interface), View(member), View(signature)});
    if (kind == BusCallKind::kNotOurs) return false;
    if (kind == BusCallKind::kBadArguments) return BadArgs(message, connection);
    const QList<QVariant> args = message.arguments();
    std::weak_ptr<Shared> weak = shared_;

    if (kind == BusCallKind::kAnswer) {
      // The sender is who the bus says it is; wParam is only a claim.
      Handle sender = message.service().toStdString();
      std::string wParam = args.at(0).toString().toStdString();
      const std::int32_t lParam = args.at(1).toInt();
      shared_->poster([weak, sender = std::move(sender), wParam = std::move(wParam), lParam] {
        if (auto s = weak.lock(); s && s->events.answer) s->events.answer(sender, wParam, lParam);
      });
      if (message.isReplyRequired()) connection.send(message.createReply());
      return true;
    }

    // WM_COPYDATA: queued for the window thread, answered once handled.
    const QByteArray bytes = args.at(2).toByteArray();
    Incoming in;
    in.sender = message.service().toStdString();
    in.dwData = args.at(1).toUInt();
    in.data.assign(bytes.begin(), bytes.end());
    in.call = message;
    message.setDelayedReply(true);
    {
      std::lock_guard lock(shared_->mutex);
      shared_->incoming.push_back(std::move(in));
    }
    shared_->cv.notify_all();
    shared_->poster([weak] {
      if (auto s = weak.lock()) s->HandleOne();
    });
    return true;
  }

 private:
  static bool BadArgs(const QDBusMessage& message, const QDBusConnection& connection) {
    connection.send(message.createErrorReply(
        QDBusError::InvalidArgs, QStringLiteral("unexpected signature ") + message.signature()));
    return true;
  }

  std::shared_ptr<Shared> shared_;
};

SendStatus StatusOf(const QDBusError& error) {
  switch (error.type()) {
    case QDBusError::NoReply:
    case QDBusError::Timeout:
    case QDBusError::TimedOut:
      return SendStatus::TimedOut;
    default:
      return SendStatus::NoReceiver;  // no such name, no such object there, gone meanwhile, ...
  }
}

}  // namespace

// Receives the outcome of one call on the worker thread and wakes the waiting window thread.
class CallWatch : public QObject {
  Q_OBJECT
 public:
  using Forget = std::function<void(CallWatch*)>;
  CallWatch(std::shared_ptr<Shared> shared, std::shared_ptr<CallState> state, Forget forget)
      : shared_(std::move(shared)), state_(std::move(state)), forget_(std::move(forget)) {}

 public slots:
  void onReply(const QDBusMessage&) { Finish(SendStatus::Delivered); }
  void onError(const QDBusError& error, const QDBusMessage&) { Finish(StatusOf(error)); }

 private:
  void Finish(SendStatus status) {
    {
      // Set under the mutex, so a waiter that has just found done false cannot miss the
      // notification before it starts to wait.
      std::lock_guard lock(shared_->mutex);
      state_->done = true;
      state_->status = status;
    }
    shared_->cv.notify_all();
    // Leaves the set before the deletion is scheduled; otherwise Impl's destructor could delete
    // this object a second time. deleteLater is used because one of its own slots is still
    // running.
    forget_(this);
    deleteLater();
  }

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<CallState> state_;
  Forget forget_;
};

struct DBusTransport::Impl {
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  QString connectionName;
  bool connected = false;
  Handle self;
  QThread worker;
  Exporter* exporter = nullptr;
  std::mutex watchMutex;
  std::set<CallWatch*> watches;  // calls whose outcome has not come yet

  ~Impl() {
    // A RegMsg that failed has already undone its own steps, so there is nothing to stop.
    if (!connected) return;
    // The export ends before the queue is emptied, since a call queued after the swap would not be
    // answered here.
    shared->connection.unregisterObject(kPath);
    // Calls still queued get their answer, so no sender waits on us to its bound.
    std::deque<Incoming> left;
    {
      std::lock_guard lock(shared->mutex);
      left.swap(shared->incoming);
    }
    for (auto& in : left)
      shared->connection.send(in.call.createReply(QVariant::fromValue<std::int32_t>(0)));
    QDBusConnection::disconnectFromBus(connectionName);
    worker.quit();
    // The exporter and the watches belong to the worker, so they are deleted only once it has
    // finished and none of their slots can be running.
    worker.wait();
    delete exporter;
    std::lock_guard lock(watchMutex);
    for (CallWatch* w : watches) delete w;
  }
};

DBusTransport::DBusTransport(Poster poster) : impl_(std::make_unique<Impl>()) {
  impl_->shared->poster = std::move(poster);
}

DBusTransport::~DBusTransport() = default;

bool DBusTransport::RegMsg() {
  if (impl_->connected) return true;
  static std::atomic<int> counter{0};
  // connectToBus returns the existing connection when a name is already in use, so a fresh name
  // gives each transport its own connection and its own handle.
  impl_->connectionName = QStringLiteral("qel-host-%1").arg(counter.fetch_add(1));
  QDBusConnection connection =
      QDBusConnection::connectToBus(QDBusConnection::SessionBus, impl_->connectionName);
  if (!connection.isConnected()) {
    QDBusConnection::disconnectFromBus(impl_->connectionName);
    return false;
  }
  impl_->worker.setObjectName(QStringLiteral("qel-host-bus"));
  impl_->worker.start();
  impl_->exporter = new Exporter(impl_->shared);
  // Moved before it is registered, so it already belongs to the worker when the first call can
  // arrive.
  impl_->exporter->moveToThread(&impl_->worker);
  impl_->shared->connection = connection;
  // On failure the steps are undone, with the worker stopped before the exporter is deleted.
  // connected stays false, so RegMsg may be called again.
  if (!connection.registerVirtualObject(kPath, impl_->exporter)) {
    QDBusConnection::disconnectFromBus(impl_->connectionName);
    impl_->worker.quit();
    impl_->worker.wait();
    delete impl_->exporter;
    impl_->exporter = nullptr;
    impl_->shared->connection = QDBusConnection(QString());
    return false;
  }
  // The unique name the bus assigned; it stays empty until registration has succeeded.
  impl_->self = connection.baseService().toStdString();
  impl_->connected = true;
  return true;
}

Handle DBusTransport::Self() const {
  return impl_->self;
}

void DBusTransport::SetEvents(Events events) {
  // Needs no lock, because events is read only on the window thread.
  impl_->shared->events = std::move(events);
}

void DBusTransport::Broadcast() {
  if (!impl_->connected) return;
  QDBusMessage signal =
      QDBusMessage::createSignal(kPath, kInterface, QString::fromLatin1(kRequestMessage));
  // The explicit 32-bit type makes the argument a D-Bus "i", as the introspection text declares.
  signal << QString::fromStdString(impl_->self) << std::int32_t{0};
  impl_->shared->connection.send(signal);
}

SendStatus DBusTransport::SendCopyData(const Handle& to, std::uint32_t dwData,
                                       std::span<const std::uint8_t> data,
                                       std::chrono::milliseconds bound) {
  if (!impl_->connected || to.empty()) return SendStatus::NoReceiver;
  Shared& shared = *impl_->shared;

  QDBusMessage call = QDBusMessage::createMethodCall(QString::fromStdString(to), kPath, kInterface,
                                                     QString::fromLatin1(kCopyDataMessage));
  // The order and types produce the signature "suay" that the Exporter on the other side insists
  // on. QByteArray copies the bytes, so the caller's span is not needed after this call returns.
  call << QString::fromStdString(impl_->self) << dwData
       << QByteArray(reinterpret_cast<const char*>(data.data()),
                     static_cast<qsizetype>(data.size()));

  auto state = std::make_shared<CallState>();
  Impl* impl = impl_.get();
  // The callback may use the raw impl pointer because Impl's destructor waits for the worker,
  // where Finish runs, before its members go away.
  auto* watch = new CallWatch(impl_->shared, state, [impl](CallWatch* w) {
    std::lock_guard lock(impl->watchMutex);
    impl->watches.erase(w);
  });
  {
    // Registered before the call is made, as the outcome may arrive on the worker before
    // callWithCallback returns, and its erase must find the entry.
    std::lock_guard lock(impl_->watchMutex);
    impl_->watches.insert(watch);
  }
  // The slots have to run on the worker. Left on the window thread, they would wait for a message
  // loop that does not run during the wait below, and the send would time out.
  watch->moveToThread(&impl_->worker);
  // The bus's own timeout only cleans up; the deadline below is what ends the wait.
  const int timeoutMs = static_cast<int>(
      std::clamp<std::chrono::milliseconds::rep>(bound.count() + 1000, 1, INT_MAX));
  // A bound of 5000 ms gives timeoutMs 6000, so the local deadline normally comes first. When this
  // returns false no slot will run, so the watch is forgotten and deleted here.
  if (!shared.connection.callWithCallback(call, watch, SLOT(onReply(QDBusMessage)),
                                          SLOT(onError(QDBusError, QDBusMessage)), timeoutMs)) {
    {
      std::lock_guard lock(impl_->watchMutex);
      impl_->watches.erase(watch);
    }
    watch->deleteLater();
    return SendStatus::NoReceiver;
  }

  // Wait for the outcome without running the window's message loop; only a WM_COPYDATA
  // that arrives meanwhile is handled here, as the platform's blocking send does.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::unique_lock lock(shared.mutex);
  for (;;) {
    // The outcome is looked at before the queue: once the send is finished, calls still waiting
    // are left to their posted HandleOne.
    if (state->done) return state->status;
    if (!shared.incoming.empty()) {
      Incoming in = std::move(shared.incoming.front());
      shared.incoming.pop_front();
      // Released while the handler runs, so that the bus side can queue further calls or finish
      // this send, and the handler can send in turn. The loop then starts over, since either may
      // have happened meanwhile.
      lock.unlock();
      shared.Serve(std::move(in));
      lock.lock();
      continue;
    }
    // Reached only with no outcome and an empty queue. Time spent in handlers counts towards the
    // bound, but a running handler is not cut short.
    if (std::chrono::steady_clock::now() >= deadline) return SendStatus::TimedOut;
    // May wake without cause or for another send's outcome; the loop rechecks everything either
    // way.
    shared.cv.wait_until(lock, deadline);
  }
}

}  // namespace qel::host

#include "dbus_transport.moc"

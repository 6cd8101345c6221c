// Runs on a private session bus (see CMakeLists.txt); the NoBus cases in a process whose bus
// address leads nowhere.
#include "host/dbus_transport.h"
#include "dbus_test_support.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qel::host {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A stalled host stays stuck this long unless released: far past kHang, so a send that waited
// for it cannot pass for one that ended at its own bound, however slow the machine.
constexpr milliseconds kStuck{30000};
// What a send that does not wait for the host may take at most: a hang bound, nothing else.
constexpr milliseconds kHang{10000};

using test_support::Bytes;
using test_support::PumpUntil;
using test_support::QtPost;

}  // namespace

// A host on its own connection and thread, written against the bus directly.
class Peer : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.qel.WindowMessages1")

 public:
  // `from` is the sender the bus reports and wParam is what the caller claims; they are kept apart
  // so a test can compare them.
  struct Copy {
    QString from, wParam;
    uint dwData;
    QByteArray data;
  };
  struct Request {
    QString from, wParam;
    int lParam;
  };

  // The counter gives each Peer its own connection name; connecting twice under one name would
  // hand back the same connection, and two peers would share a bus name. The object moves to
  // thread_ before it is registered, so its slots run there and a stalled handler does not block
  // the test thread.
  Peer() {
    static int n = 0;
    name_ = QStringLiteral("peer-%1").arg(n++);
    connection_ = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name_);
    thread_.start();
    moveToThread(&thread_);
    connection_.registerObject(QStringLiteral("/org/qel/WindowMessages1"), this,
                               QDBusConnection::ExportAllSlots);
    // The empty service name accepts the signal from any sender; the trailing QDBusMessage
    // parameter is filled in by Qt and tells who sent it.
    connection_.connect(QString(), QStringLiteral("/org/qel/WindowMessages1"),
                        QStringLiteral("org.qel.WindowMessages1"), QStringLiteral("WM_QEL_Request"),
                        this, SLOT(onRequest(QString, int, QDBusMessage)));
  }
  // Release comes first: quit() takes effect only once the running slot returns, so wait() would
  // otherwise sit through the rest of a stall of up to 30 seconds.
  ~Peer() override {
    Release();
    connection_.unregisterObject(QStringLiteral("/org/qel/WindowMessages1"));
    QDBusConnection::disconnectFromBus(name_);
    thread_.quit();
    thread_.wait();
  }

  std::string Self() const { return connection_.baseService().toStdString(); }

  // A call from this peer's connection, from the test thread.
  QDBusMessage Call(const std::string& to, const QString& member, const QList<QVariant>& args,
                    bool noReply = false) {
    QDBusMessage m = QDBusMessage::createMethodCall(
        QString::fromStdString(to), QStringLiteral("/org/qel/WindowMessages1"),
        QStringLiteral("org.qel.WindowMessages1"), member);
    m.setArguments(args);
    // Without a reply to wait for, the caller gets an empty message and can go on to pump its own
    // loop.
    if (noReply) {
      connection_.send(m);
      return {};
    }
    // Blocks the calling thread without running its event loop. A call to a loader served by that
    // same thread would therefore get no answer until the 5000 ms ran out.
    return connection_.call(m, QDBus::Block, 5000);
  }

  // Returns a copy taken under the lock, because the slot may append on thread_ while the test
  // reads.
  std::vector<Copy> Copies() {
    std::lock_guard lock(mutex_);
    return copies_;
  }
  std::vector<Request> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Each WM_COPYDATA stalls this long, or until Release().
  std::atomic<int> stallMs{0};
  // The flag stays set, so a handler that starts after Release() does not stall either.
  void Release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    releasedChanged_.notify_all();
  }
  // On "02B1": calls the sender's WM_COPYDATA with this text before returning.
  std::atomic<bool> replyInside{false};
  std::atomic<bool> insideCallDone{false};

 public slots:
  // The call is recorded before any stall, so a test can see that it arrived while its reply is
  // still pending. Qt sends the reply when the slot returns, and the QDBusMessage parameter is not
  // part of the bus signature.
  int WM_COPYDATA(const QString& wParam, uint dwData, const QByteArray& data,
                  const QDBusMessage& message) {
    {
      std::lock_guard lock(mutex_);
      copies_.push_back({message.service(), wParam, dwData, data});
    }
    if (stallMs > 0) {
      std::unique_lock lock(mutex_);
      // Waiting gives up mutex_, which lets Copies() and Release() get in during the stall.
      releasedChanged_.wait_for(lock, milliseconds{stallMs.load()}, [&] { return released_; });
    }
    if (replyInside && data == "02B1") {
      QDBusMessage m = QDBusMessage::createMethodCall(
          message.service(), QStringLiteral("/org/qel/WindowMessages1"),
          QStringLiteral("org.qel.WindowMessages1"), QStringLiteral("WM_COPYDATA"));
      // The arguments must marshal as "suay": the u suffix makes the zero unsigned, and the
      // QByteArray goes out as bytes.
      m << connection_.baseService() << 0u << QByteArray("04AF020A");
      const QDBusMessage r = connection_.call(m, QDBus::Block, 5000);
      // An error or a timeout gives another message type and leaves the flag false. It is set
      // before the handler returns, so it is final once the outer send is Delivered.
      insideCallDone = r.type() == QDBusMessage::ReplyMessage;
    }
    return 0;
  }
  void onRequest(const QString& wParam, int lParam, const QDBusMessage& message) {
    std::lock_guard lock(mutex_);
    requests_.push_back({message.service(), wParam, lParam});
  }

 private:
  QString name_;
  // Only a placeholder, as QDBusConnection has no default constructor; the constructor body puts
  // the real connection here.
  QDBusConnection connection_{QString()};
  QThread thread_;
  std::mutex mutex_;
  std::condition_variable releasedChanged_;
  bool released_ = false;  // guarded by mutex_
  std::vector<Copy> copies_;
  std::vector<Request> requests_;
};

namespace {

using test_support::Loader;

class DBus : public testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests below can rely on a
  // registered transport.
  void SetUp() override { ASSERT_TRUE(loader.transport.RegMsg()) << "no private session bus"; }
  Loader loader;
  Peer peer;
};

TEST_F(DBus, SelfIsTheUniqueName) {
  // rfind with position 0 tests for a prefix: unique bus names begin with a colon.
  EXPECT_EQ(loader.transport.Self().rfind(":", 0), 0u);
  EXPECT_NE(loader.transport.Self(), peer.Self());
}

TEST_F(DBus, BroadcastReachesAListenerWithOurHandle) {
  loader.transport.Broadcast();
  ASSERT_TRUE(PumpUntil([&] { return !peer.Requests().empty(); }));
  const auto r = peer.Requests()[0];
  EXPECT_EQ(r.wParam.toStdString(), loader.transport.Self());
  EXPECT_EQ(r.from.toStdString(), loader.transport.Self());
  EXPECT_EQ(r.lParam, 0);
}

TEST_F(DBus, AnswerCarriesTheBusReportedSenderNotTheClaim) {
  // Sent without waiting, because this thread must pump the loop for the answer to be handled.
  peer.Call(loader.transport.Self(), QStringLiteral("WM_QEL_Answer"),
            {QStringLiteral(":1.9999"), 5}, /*noReply=*/true);
  ASSERT_TRUE(PumpUntil([&] { return !loader.answers.empty(); }));
  EXPECT_EQ(loader.answers[0].sender, peer.Self());
  EXPECT_EQ(loader.answers[0].wParam, ":1.9999");
  EXPECT_EQ(loader.answers[0].lParam, 5);
}

TEST_F(DBus, CopyDataToAHost) {
  EXPECT_EQ(loader.Send(peer.Self(), "03B000", milliseconds{5000}), SendStatus::Delivered);
  const auto copies = peer.Copies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].from.toStdString(), loader.transport.Self());
  EXPECT_EQ(copies[0].wParam.toStdString(), loader.transport.Self());
  EXPECT_EQ(copies[0].dwData, 0u);
  EXPECT_EQ(copies[0].data.size(), 6);
  EXPECT_EQ(copies[0].data, QByteArray("03B000"));
}

TEST_F(DBus, CopyDataFromAHostReturnsAfterTheHandler) {
  std::atomic<bool> handled{false};
  // Replaces the recorder's own handlers; the flag is raised last, so a reply sent before the
  // handler had finished would leave handledWhenReturned false.
  loader.transport.SetEvents(
      {{}, [&](const Handle& sender, std::uint32_t dwData, std::span<const std::uint8_t> data) {
         loader.copies.push_back({sender, dwData, std::string(data.begin(), data.end()), false});
         handled = true;
       }});
  std::atomic<bool> handledWhenReturned{false};
  QDBusMessage reply;
  // The blocking call needs its own thread, since the test thread has to pump the loop that serves
  // it. `reply` is read only after join().
  std::thread caller([&] {
    reply = peer.Call(
        loader.transport.Self(), QStringLiteral("WM_COPYDATA"),
        {QStringLiteral(":1.9999"), QVariant::fromValue(7u), QByteArray("04AF0207\0x", 10)});
    handledWhenReturned = handled.load();
  });
  ASSERT_TRUE(PumpUntil([&] { return handled.load(); }));
  caller.join();
  EXPECT_TRUE(handledWhenReturned);
  ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage);
  EXPECT_EQ(reply.arguments().value(0).toInt(), 0);
  ASSERT_EQ(loader.copies.size(), 1u);
  EXPECT_EQ(loader.copies[0].sender, peer.Self());
  EXPECT_EQ(loader.copies[0].dwData, 7u);
  EXPECT_EQ(loader.copies[0].text, std::string("04AF0207\0x", 10)) << "all cbData bytes";
}

TEST_F(DBus, StalledHostCostsAtMostTheBound) {
  peer.stallMs = static_cast<int>(kStuck.count());
  bool otherRan = false;
  // Stays queued while Send blocks; it would run early if Send processed the thread's ordinary
  // events. The pump at the end shows it was delayed and not lost.
  QtPost([&] { otherRan = true; });  // a timer or a button, queued before the send
  const auto start = Clock::now();
  // The three times are far apart on purpose: the bound is 300 ms, the test allows 10 s, and the
  // host would stall for 30 s.
  EXPECT_EQ(loader.Send(peer.Self(), "02B1", milliseconds{300}), SendStatus::TimedOut);
  const auto took = Clock::now() - start;
  EXPECT_LT(took, kHang);
  EXPECT_FALSE(otherRan) << "nothing else of the loader runs inside the send";
  EXPECT_TRUE(PumpUntil([&] { return otherRan; }));
}

TEST_F(DBus, ASendWithNoTimeLeftStillReachesTheHost) {
  // Once the loader's total bound for host sends is spent its texts still go out, unwaited.
  peer.stallMs = static_cast<int>(kStuck.count());
  const auto start = Clock::now();
  EXPECT_EQ(loader.Send(peer.Self(), "03B001", milliseconds{0}), SendStatus::TimedOut);
  EXPECT_LT(Clock::now() - start, kHang);
  // TimedOut says nothing about arrival, so the peer's record is polled.
  ASSERT_TRUE(PumpUntil([&] { return !peer.Copies().empty(); }));
  EXPECT_EQ(peer.Copies()[0].data, QByteArray("03B001"));
}

TEST_F(DBus, HostCallingBackFromInsideItsHandlerIsServedDuringTheSend) {
  peer.replyInside = true;
  const auto start = Clock::now();
  // If the loader did not serve the inner call, the peer would give up after 5000 ms and this send
  // could still end below kHang. The elapsed time alone is thus not enough, and insideCallDone and
  // duringSend are checked as well.
  EXPECT_EQ(loader.Send(peer.Self(), "02B1", kStuck), SendStatus::Delivered);
  EXPECT_LT(Clock::now() - start, kHang) << "the bound must not be what ended it";
  ASSERT_EQ(loader.copies.size(), 1u);
  EXPECT_EQ(loader.copies[0].sender, peer.Self());
  EXPECT_EQ(loader.copies[0].text, "04AF020A");
  EXPECT_TRUE(loader.copies[0].duringSend);
  EXPECT_TRUE(peer.insideCallDone);
}

TEST_F(DBus, SendToNobody) {
  const struct {
    const char* name;
    Handle to;
  } cases[] = {{"zero handle", ""}, {"unknown name", ":1.99999"}};
  for (const auto& c : cases) {
    const auto start = Clock::now();
    // The 30 s bound makes waiting visible: a send that used it up would miss the 10 s limit.
    EXPECT_EQ(loader.Send(c.to, "03B001", kStuck), SendStatus::NoReceiver) << c.name;
    EXPECT_LT(Clock::now() - start, kHang) << c.name;
  }
}

TEST_F(DBus, SendToAPartyWithoutOurObject) {
  // A connection that exports nothing at /qel.
  QDBusConnection bare =
      QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("bare"));
  ASSERT_TRUE(bare.isConnected());
  EXPECT_EQ(loader.Send(bare.baseService().toStdString(), "02B1", milliseconds{5000}),
            SendStatus::NoReceiver);
  // Qt keeps a named connection open until it is disconnected by name, even after `bare` goes out
  // of scope.
  QDBusConnection::disconnectFromBus(QStringLiteral("bare"));
}

// Uses no fixture, because DBus::SetUp demands the very registration that has to fail here.
// Broadcast is called as well, to show that it returns without a bus.
TEST(NoBus, RegMsgFailsAndSendsReachNobodyQuickly) {
  DBusTransport transport(QtPost);
  EXPECT_FALSE(transport.RegMsg());
  EXPECT_EQ(transport.Self(), "");
  transport.Broadcast();
  const auto start = Clock::now();
  EXPECT_EQ(transport.SendCopyData(":1.1", 0, Bytes("03B001"), kStuck), SendStatus::NoReceiver);
  EXPECT_LT(Clock::now() - start, kHang);
}

}  // namespace
}  // namespace qel::host

#include "dbus_transport_test.moc"

// The loader's D-Bus transport against the qel-hostsim program, on a private session bus.
#include <QCoreApplication>
#include <QFile>
#include <QMetaObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "dbus_test_support.h"
#include "host/dbus_transport.h"

namespace qel::host {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

using test_support::Bytes;
using test_support::PumpUntil;
using test_support::QtPost;

// One qel-hostsim process with the given switches.
class HostSim {
 public:
  // Starts the program and returns once it has printed its name, has exited or the time limit has
  // passed. The constructor cannot report failure, so a test checks that Name() or Second() is not
  // empty before relying on it. The list is taken by value because the log and timeout switches
  // are appended to it.
  explicit HostSim(QStringList args) {
    log_ = dir_.filePath(QStringLiteral("hostsim.log"));
    args << QStringLiteral("--log") << log_ << QStringLiteral("--timeout-ms")
         << QStringLiteral("20000");
    process_.start(QStringLiteral(QEL_HOSTSIM_PATH), args);
    // A hang bound: a sanitizer build of the program starts slowly on a loaded machine.
    const auto end = Clock::now() + milliseconds{30000};
    while (name_.empty() && Clock::now() < end && process_.state() != QProcess::NotRunning) {
      // Each wait is at most 100 ms, so the deadline and the process state are looked at again
      // even when nothing is printed.
      if (!process_.canReadLine()) process_.waitForReadyRead(100);
      while (process_.canReadLine()) {
        const QString line = QString::fromLatin1(process_.readLine()).trimmed();
        // mid(7) drops the word and its space and keeps the handle; READY with its space takes 6
        // characters.
        if (line.startsWith(QStringLiteral("SECOND "))) second_ = line.mid(7).toStdString();
        if (line.startsWith(QStringLiteral("READY "))) name_ = line.mid(6).toStdString();
      }
    }
    // SECOND follows READY on the same flush.
    while (process_.canReadLine() || process_.waitForReadyRead(50)) {
      const QString line = QString::fromLatin1(process_.readLine()).trimmed();
      if (line.startsWith(QStringLiteral("SECOND "))) second_ = line.mid(7).toStdString();
      if (line.isEmpty()) break;
    }
  }
  // Asks the program to end, and kills it if it is still running after 3 seconds. The last wait
  // lets the process finish before the members are destroyed.
  ~HostSim() {
    process_.terminate();
    if (!process_.waitForFinished(3000)) process_.kill();
    process_.waitForFinished(1000);
  }
  const Handle& Name() const { return name_; }
  const Handle& Second() const { return second_; }
  // Reads the file afresh on each call, so lines written since the last call are included. A file
  // that cannot be opened gives an empty list, the same as an empty log.
  std::vector<std::string> Log() const {
    QFile f(log_);
    std::vector<std::string> lines;
    if (!f.open(QIODevice::ReadOnly)) return lines;
    while (!f.atEnd()) lines.push_back(f.readLine().trimmed().toStdString());
    return lines;
  }
  // The whole fragment must lie within one log line, so a fragment spanning several fields depends
  // on their order in the output.
  bool Logged(const std::string& fragment) const {
    for (const auto& l : Log())
      if (l.find(fragment) != std::string::npos) return true;
    return false;
  }

 private:
  // Declared before process_ and so destroyed after it: the directory with the log is removed only
  // once the process object is gone.
  QTemporaryDir dir_;
  QString log_;
  QProcess process_;
  // Both stay empty until the matching line is read; second_ remains empty if the program prints
  // no SECOND line.
  Handle name_, second_;
};

using test_support::Loader;

class HostSimTest : public testing::Test {
 protected:
  // Registration comes before any test body starts a host or broadcasts, and a failed registration
  // skips the body.
  void SetUp() override { ASSERT_TRUE(loader.transport.RegMsg()); }
  Loader loader;
};

TEST_F(HostSimTest, AnswersQueryAndTakesNotices) {
  HostSim host({});
  ASSERT_FALSE(host.Name().empty());
  loader.transport.Broadcast();
  ASSERT_TRUE(PumpUntil([&] { return !loader.answers.empty(); }));
  EXPECT_EQ(loader.answers[0].sender, host.Name());
  EXPECT_EQ(loader.answers[0].wParam, host.Name());

  EXPECT_EQ(loader.Send(host.Name(), "02B1"), SendStatus::Delivered);
  ASSERT_TRUE(PumpUntil([&] { return !loader.copies.empty(); }));
  EXPECT_EQ(loader.copies[0].sender, host.Name());
  EXPECT_EQ(loader.copies[0].text, "04AF0207");
  EXPECT_FALSE(loader.copies[0].duringSend) << "the default host replies after its handler";

  EXPECT_EQ(loader.Send(host.Name(), "03B000"), SendStatus::Delivered);
  EXPECT_TRUE(host.Logged("\"msg\":\"WM_QEL_Request\",\"from\":\"" + loader.transport.Self() +
                          "\",\"wParam\":\"" + loader.transport.Self() + "\",\"lParam\":0"));
  // cbData is 6 for six characters, so no terminating zero is sent.
  EXPECT_TRUE(host.Logged("\"text\":\"03B000\",\"cbData\":6,\"dwData\":0"));
}

TEST_F(HostSimTest, ReplyVariants) {
  const struct {
    const char* name;
    QStringList args;
    std::string reply;
    bool duringSend;
  } cases[] = {
      {"inside handler", {QStringLiteral("--reply-inside-handler")}, "04AF0207", true},
      {"malformed", {QStringLiteral("--malformed")}, "04AFZZ07", false},
      {"any text", {QStringLiteral("--reply"), QStringLiteral("xxAF020A")}, "xxAF020A", false},
  };
  for (const auto& c : cases) {
    // The loader is shared by all cases. Without the clear, the reply of the previous case would
    // end the wait at once and be compared with this case's text.
    loader.copies.clear();
    HostSim host(c.args);
    ASSERT_FALSE(host.Name().empty()) << c.name;
    EXPECT_EQ(loader.Send(host.Name(), "02B1"), SendStatus::Delivered) << c.name;
    ASSERT_TRUE(PumpUntil([&] { return !loader.copies.empty(); })) << c.name;
    EXPECT_EQ(loader.copies[0].text, c.reply) << c.name;
    EXPECT_EQ(loader.copies[0].duringSend, c.duringSend) << c.name;
  }
}

TEST_F(HostSimTest, AnswerFromSecondConnectionIsReportedAsThatSender) {
  HostSim host({QStringLiteral("--answer-from-second-connection")});
  ASSERT_FALSE(host.Second().empty());
  loader.transport.Broadcast();
  ASSERT_TRUE(PumpUntil([&] { return !loader.answers.empty(); }));
  // The message is sent on the second connection but names the first in wParam; the transport must
  // report the real sender and leave the claim as it is.
  EXPECT_EQ(loader.answers[0].sender, host.Second());
  EXPECT_EQ(loader.answers[0].wParam, host.Name());
}

TEST_F(HostSimTest, AnswersTwice) {
  HostSim host({QStringLiteral("--answer-twice")});
  loader.transport.Broadcast();
  // Waits for exactly two, since the first answer alone would satisfy a check for not empty.
  ASSERT_TRUE(PumpUntil([&] { return loader.answers.size() == 2; }));
}

TEST_F(HostSimTest, StalledHostCostsAtMostTheBound) {
  // Stuck far longer than a send that ends at its bound may take on the slowest machine.
  HostSim host({QStringLiteral("--stall-ms"), QStringLiteral("30000")});
  const auto start = Clock::now();
  EXPECT_EQ(loader.Send(host.Name(), "03B001", milliseconds{300}), SendStatus::TimedOut);
  // Ten seconds lies between the 300 ms bound and the 30 s stall: a slow machine still passes, but
  // a send that waits for the host to wake does not.
  EXPECT_LT(Clock::now() - start, milliseconds{10000});
}

}  // namespace
}  // namespace qel::host

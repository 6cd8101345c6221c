// qel-hostsim: stands in for the device's everyday host application. It listens for the
// loader's broadcast on the session bus and answers it, replies to the version query, can
// hold the virtual device and hand it over, and can misbehave on purpose. Every message it
// receives is logged as one JSON line. See docs/host-messages.md for the messages.
#include <QByteArray>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <optional>
#include <string>

#include "d2xx/d2xx.h"
#include "host/bus_messages.h"
#include "host/host_script.h"
#include "host_log.h"
#include "protocol/protocol.h"
#include "sim/cli.h"

namespace {

const QString kPath = QString::fromLatin1(qel::host::kObjectPath);
const QString kInterface = QString::fromLatin1(qel::host::kInterfaceName);
using qel::hostsim::HostLog;
using qel::protocol::kDeviceDescription;

// The handler just sets this flag, as few calls are allowed inside a signal handler. The stopPoll
// timer in main and the loop in Stall read it.
volatile std::sig_atomic_t gStop = 0;
void OnSignal(int) {
  gStop = 1;
}

struct Options {
  qel::host::HostScript script;
  bool answerFromSecond = false;
  QString logFile;
  int timeoutMs = 0;
};

std::string Std(const QString& s) {
  return s.toStdString();
}

class HostSim : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.qel.WindowMessages1")

 public:
  explicit HostSim(Options options) : options_(std::move(options)), behaviour_(options_.script) {
    retry_.setInterval(100);
    connect(&retry_, &QTimer::timeout, this, &HostSim::TryOpen);
  }

  bool Start() {
    if (!options_.logFile.isEmpty()) {
      if (!log_.Open(Std(options_.logFile))) {
        std::fprintf(stderr, "qel-hostsim: cannot open log %s\n", qPrintable(options_.logFile));
        return false;
      }
    }
    main_ = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("main"));
    if (!main_.isConnected()) {
      std::fprintf(stderr, "qel-hostsim: no session bus: %s\n",
                   qPrintable(main_.lastError().message()));
      return false;
    }
    if (!main_.registerObject(kPath, this, QDBusConnection::ExportScriptableSlots) ||
        !main_.connect(QString(), kPath, kInterface, QStringLiteral("WM_QEL_Request"), this,
                       SLOT(onRequest(QString, int, QDBusMessage)))) {
      std::fprintf(stderr, "qel-hostsim: cannot export %s\n", qPrintable(kPath));
      return false;
    }
    if (options_.answerFromSecond) {
      // The second connection exports the same object, so the log shows which one the
      // loader addresses afterwards.
      second_ =
          QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("second"));
      if (!second_.isConnected() ||
          !second_.registerObject(kPath, this, QDBusConnection::ExportScriptableSlots)) {
        std::fprintf(stderr, "qel-hostsim: no second connection\n");
        return false;
      }
    }
    if (behaviour_.Script().holdDevice) {
      TryOpen();
      if (!device_) retry_.start();
    }
    std::printf("READY %s\n", qPrintable(main_.baseService()));
    if (options_.answerFromSecond) std::printf("SECOND %s\n", qPrintable(second_.baseService()));
    std::fflush(stdout);
    return true;
  }

  void Stop() {
    retry_.stop();
    CloseDevice();
  }

 public slots:
  Q_SCRIPTABLE int WM_COPYDATA(const QString& wParam, uint dwData, const QByteArray& data) {
    const QDBusMessage call = message();
    const QDBusConnection via = connection();
    const QByteArray text = data.left(data.indexOf('\0') < 0 ? data.size() : data.indexOf('\0'));
    log_.CopyData(Std(call.service()), Std(via.baseService()), Std(wParam), text.toStdString(),
                  static_cast<std::uint64_t>(data.size()), dwData);

    const qel::host::CopyDataSteps steps = behaviour_.OnCopyData(text.toStdString());
    if (steps.stallMs) Stall(*steps.stallMs);
    if (steps.device == qel::host::DeviceStep::Release) ReleaseDevice();
    if (steps.device == qel::host::DeviceStep::TakeBack) TakeDeviceBack();
    if (steps.reply) {
      const QByteArray reply = QByteArray::fromStdString(*steps.reply);
      if (steps.replyInside) {
        // Against the advice: a blocking call back into the loader from inside our handler.
        SendReply(via, call.service(), reply, /*wait=*/true);
      } else {
        const QString to = call.service();
        QDBusConnection c = via;
        QTimer::singleShot(0, this, [this, c, to, reply] { SendReply(c, to, reply, false); });
      }
    }
    Count();
    return 0;
  }

 private slots:
  void onRequest(const QString& wParam, int lParam, const QDBusMessage& msg) {
    log_.Request(Std(msg.service()), Std(wParam), lParam);
    const int times = behaviour_.AnswersTo(Std(wParam));
    if (times > 0) {
      QTimer::singleShot(behaviour_.Script().answerAfterMs, this, [this, wParam, times] {
        for (int i = 0; i < times; ++i) SendAnswer(wParam);
      });
    }
    Count();
  }

  void TryOpen() {
    if (device_) return;
    FT_HANDLE h = nullptr;
    if (FT_OpenEx(kDeviceDescription, FT_OPEN_BY_DESCRIPTION, &h) == FT_OK) {
      device_ = h;
      retry_.stop();
      log_.Event("device_held");
    }
  }

 private:
  void SendAnswer(const QString& to) {
    QDBusConnection& from = options_.answerFromSecond ? second_ : main_;
    QDBusMessage m =
        QDBusMessage::createMethodCall(to, kPath, kInterface, QStringLiteral("WM_QEL_Answer"));
    // We claim our main handle; the loader must go by who the bus says sent it.
    m << main_.baseService() << 0;
    from.send(m);  // no reply expected
    log_.Event("sent", "\"name\":\"WM_QEL_Answer\",\"to\":" + qel::hostsim::JsonString(Std(to)) +
                           ",\"via\":" + qel::hostsim::JsonString(Std(from.baseService())));
  }

  void SendReply(QDBusConnection via, const QString& to, const QByteArray& reply, bool wait) {
    QDBusMessage m =
        QDBusMessage::createMethodCall(to, kPath, kInterface, QStringLiteral("WM_COPYDATA"));
    m << via.baseService() << 0u << reply;
    log_.SentText(Std(to), reply.toStdString());
    if (wait) {
      const QDBusMessage r = via.call(m, QDBus::Block, 5000);
      if (r.type() == QDBusMessage::ErrorMessage)
        std::fprintf(stderr, "qel-hostsim: reply failed: %s\n", qPrintable(r.errorMessage()));
      return;
    }
    auto* watcher = new QDBusPendingCallWatcher(via.asyncCall(m, 5000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [](QDBusPendingCallWatcher* w) {
      if (w->isError())
        std::fprintf(stderr, "qel-hostsim: reply failed: %s\n", qPrintable(w->error().message()));
      w->deleteLater();
    });
  }

  void Stall(int ms) {
    log_.Stall(ms);
    for (int left = ms; left > 0 && !gStop; left -= 20)
      QThread::msleep(static_cast<unsigned long>(std::min(left, 20)));
  }

  void ReleaseDevice() {
    retry_.stop();
    CloseDevice();
  }

  void TakeDeviceBack() {
    TryOpen();
    if (!device_) retry_.start();
  }

  void CloseDevice() {
    if (!device_) return;
    FT_Close(device_);
    device_ = nullptr;
    log_.Event("device_released");
  }

  void Count() {
    if (behaviour_.Received())
      QTimer::singleShot(200, qApp, &QCoreApplication::quit);  // lets our own sends go out
  }

  Options options_;
  qel::host::HostBehaviour behaviour_;
  QDBusConnection main_{QString()};
  QDBusConnection second_{QString()};
  HostLog log_;
  QTimer retry_;
  FT_HANDLE device_ = nullptr;
};

// The switches; nullopt to go on, else the exit status (--help, --version, a bad switch).
std::optional<int> ReadOptions(int argc, char** argv, Options* o) {
  CLI::App app{
      "Stand-in for the device's host application on the session bus.\n"
      "Prints READY <unique name> once listening. Exit status: 0 after --exit-after,\n"
      "--timeout-ms, SIGTERM or SIGINT; 1 without a bus; 2 on a bad switch."};
  qel::sim::SetUpCommandLine(app, "qel-hostsim");
  std::string reply, stallOn, log;
  bool malformed = false, neverReply = false;
  auto number = [&app](const char* name, int* field, const char* help) {
    return app.add_option(name, *field, help)->type_name("N")->check(qel::sim::FromZero());
  };
  qel::host::HostScript& script = o->script;
  bool neverAnswer = false, answerTwice = false;
  number("--answer-after-ms", &script.answerAfterMs, "Answer the broadcast after N ms");
  app.add_flag("--never-answer", neverAnswer, "Never answer the broadcast");
  app.add_flag("--answer-twice", answerTwice, "Answer every broadcast twice");
  app.add_flag("--answer-from-second-connection", o->answerFromSecond,
               "Answer from a second bus connection");
  auto* replyOption =
      app.add_option("--reply", reply, "Version reply text (default 04AF0207)")->type_name("TEXT");
  app.add_flag("--malformed", malformed, "Reply 04AFZZ07");
  app.add_flag("--never-reply", neverReply, "Never reply to 02B1");
  app.add_flag("--reply-inside-handler", script.replyInsideHandler,
               "Send the reply from inside the handler for 02B1");
  app.add_flag("--hold-device", script.holdDevice, "Hold the device; hand it over on 03B000");
  app.add_flag("--stall", script.stall,
               "Stop handling messages: sleep in every WM_COPYDATA handler");
  auto* stallOnOption =
      app.add_option("--stall-on", stallOn, "Stall only on this text")->type_name("TEXT");
  auto* stallMsOption =
      number("--stall-ms", &script.stallMs, "How long a stall lasts (default 30000)");
  app.add_option("--log", log, "Append one JSON line per message to FILE")->type_name("FILE");
  number("--exit-after", &script.exitAfter, "Exit after N received messages");
  number("--timeout-ms", &o->timeoutMs, "Exit after N ms");
  if (const auto status = qel::sim::ReadCommandLine(app, argc, argv)) return status;

  script.answerBroadcast = !neverAnswer;
  if (answerTwice) script.answers = 2;
  if (replyOption->count() > 0) script.reply = reply;
  if (malformed) script.reply = "04AFZZ07";
  if (neverReply) script.reply.reset();
  script.stall = script.stall || stallOnOption->count() > 0 || stallMsOption->count() > 0;
  script.stallOn = stallOn;
  o->logFile = QString::fromStdString(log);
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  Options parsed;
  if (const auto status = ReadOptions(argc, argv, &parsed)) return *status;
  const Options& options = parsed;
  QCoreApplication app(argc, argv);
  app.setApplicationName(QStringLiteral("qel-hostsim"));

  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);
  QTimer stopPoll;
  QObject::connect(&stopPoll, &QTimer::timeout, &app, [] {
    if (gStop) QCoreApplication::quit();
  });
  stopPoll.start(50);

  HostSim sim(options);
  if (!sim.Start()) return 1;
  if (options.timeoutMs > 0) QTimer::singleShot(options.timeoutMs, &app, &QCoreApplication::quit);
  const int rc = app.exec();
  sim.Stop();
  return rc;
}

#include "main.moc"

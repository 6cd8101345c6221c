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
#include <QDateTime>
#include <QFile>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <optional>
#include <string>

#include "d2xx/d2xx.h"
#include "protocol/protocol.h"
#include "sim/cli.h"

namespace {

const QString kPath = QStringLiteral("/org/qel/WindowMessages1");
const QString kInterface = QStringLiteral("org.qel.WindowMessages1");
using qel::protocol::kDeviceDescription;

volatile std::sig_atomic_t gStop = 0;
void OnSignal(int) {
  gStop = 1;
}

struct Options {
  int answerAfterMs = 0;
  bool neverAnswer = false;
  bool answerTwice = false;
  bool answerFromSecond = false;
  std::optional<QByteArray> reply = QByteArray("04AF0207");
  bool replyInside = false;
  bool holdDevice = false;
  bool stall = false;
  QByteArray stallOn;  // stall only on this text; empty: on every WM_COPYDATA
  int stallMs = 30000;
  QString logFile;
  int exitAfter = 0;
  int timeoutMs = 0;
};

QByteArray JsonString(const QByteArray& s) {
  QByteArray out = "\"";
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u >= 0x7f) {
      out += QByteArray("\\u00") + QByteArray::number(u, 16).rightJustified(2, '0');
    } else {
      out += c;
    }
  }
  return out + "\"";
}

QByteArray JsonString(const QString& s) {
  return JsonString(s.toUtf8());
}

class HostSim : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.qel.WindowMessages1")

 public:
  explicit HostSim(Options options) : options_(std::move(options)) {
    retry_.setInterval(100);
    connect(&retry_, &QTimer::timeout, this, &HostSim::TryOpen);
  }

  bool Start() {
    if (!options_.logFile.isEmpty()) {
      log_.setFileName(options_.logFile);
      if (!log_.open(QIODevice::WriteOnly | QIODevice::Append)) {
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
    if (options_.holdDevice) {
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
    if (log_.isOpen()) log_.flush();
  }

 public slots:
  Q_SCRIPTABLE int WM_COPYDATA(const QString& wParam, uint dwData, const QByteArray& data) {
    const QDBusMessage call = message();
    const QDBusConnection via = connection();
    const QByteArray text = data.left(data.indexOf('\0') < 0 ? data.size() : data.indexOf('\0'));
    Log(QByteArray("\"msg\":\"WM_COPYDATA\",\"from\":") + JsonString(call.service()) +
        ",\"to\":" + JsonString(via.baseService()) + ",\"wParam\":" + JsonString(wParam) +
        ",\"text\":" + JsonString(text) + ",\"cbData\":" + QByteArray::number(data.size()) +
        ",\"dwData\":" + QByteArray::number(dwData));

    if (options_.stall && (options_.stallOn.isEmpty() || options_.stallOn == text)) Stall();

    if (text == "03B000") ReleaseDevice();
    if (text == "03B001") TakeDeviceBack();
    if (text == "02B1" && options_.reply) {
      if (options_.replyInside) {
        // Against the advice: a blocking call back into the loader from inside our handler.
        SendReply(via, call.service(), /*wait=*/true);
      } else {
        const QString to = call.service();
        QDBusConnection c = via;
        QTimer::singleShot(0, this, [this, c, to] { SendReply(c, to, /*wait=*/false); });
      }
    }
    Count();
    return 0;
  }

 private slots:
  void onRequest(const QString& wParam, int lParam, const QDBusMessage& msg) {
    Log(QByteArray("\"msg\":\"WM_QEL_Request\",\"from\":") + JsonString(msg.service()) +
        ",\"wParam\":" + JsonString(wParam) + ",\"lParam\":" + QByteArray::number(lParam));
    if (!options_.neverAnswer && !wParam.isEmpty()) {
      const int times = options_.answerTwice ? 2 : 1;
      QTimer::singleShot(options_.answerAfterMs, this, [this, wParam, times] {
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
      Event("device_held");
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
    Event("sent", QByteArray("\"name\":\"WM_QEL_Answer\",\"to\":") + JsonString(to) +
                      ",\"via\":" + JsonString(from.baseService()));
  }

  void SendReply(QDBusConnection via, const QString& to, bool wait) {
    QDBusMessage m =
        QDBusMessage::createMethodCall(to, kPath, kInterface, QStringLiteral("WM_COPYDATA"));
    m << via.baseService() << 0u << *options_.reply;
    Event("sent", QByteArray("\"name\":\"WM_COPYDATA\",\"to\":") + JsonString(to) +
                      ",\"text\":" + JsonString(*options_.reply));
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

  void Stall() {
    Event("stall", QByteArray("\"ms\":") + QByteArray::number(options_.stallMs));
    for (int left = options_.stallMs; left > 0 && !gStop; left -= 20)
      QThread::msleep(static_cast<unsigned long>(std::min(left, 20)));
  }

  void ReleaseDevice() {
    if (!options_.holdDevice) return;
    retry_.stop();
    CloseDevice();
  }

  void TakeDeviceBack() {
    if (!options_.holdDevice) return;
    TryOpen();
    if (!device_) retry_.start();
  }

  void CloseDevice() {
    if (!device_) return;
    FT_Close(device_);
    device_ = nullptr;
    Event("device_released");
  }

  void Count() {
    if (options_.exitAfter > 0 && ++received_ == options_.exitAfter)
      QTimer::singleShot(200, qApp, &QCoreApplication::quit);  // lets our own sends go out
  }

  void Event(const char* name, const QByteArray& rest = {}) {
    Log(QByteArray("\"event\":\"") + name + "\"" + (rest.isEmpty() ? "" : ",") + rest);
  }

  void Log(const QByteArray& fields) {
    if (!log_.isOpen()) return;
    log_.write("{\"t_ms\":" + QByteArray::number(QDateTime::currentMSecsSinceEpoch()) + "," +
               fields + "}\n");
    log_.flush();
  }

  Options options_;
  QDBusConnection main_{QString()};
  QDBusConnection second_{QString()};
  QFile log_;
  QTimer retry_;
  int received_ = 0;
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
  number("--answer-after-ms", &o->answerAfterMs, "Answer the broadcast after N ms");
  app.add_flag("--never-answer", o->neverAnswer, "Never answer the broadcast");
  app.add_flag("--answer-twice", o->answerTwice, "Answer every broadcast twice");
  app.add_flag("--answer-from-second-connection", o->answerFromSecond,
               "Answer from a second bus connection");
  auto* replyOption =
      app.add_option("--reply", reply, "Version reply text (default 04AF0207)")->type_name("TEXT");
  app.add_flag("--malformed", malformed, "Reply 04AFZZ07");
  app.add_flag("--never-reply", neverReply, "Never reply to 02B1");
  app.add_flag("--reply-inside-handler", o->replyInside,
               "Send the reply from inside the handler for 02B1");
  app.add_flag("--hold-device", o->holdDevice, "Hold the device; hand it over on 03B000");
  app.add_flag("--stall", o->stall, "Stop handling messages: sleep in every WM_COPYDATA handler");
  auto* stallOnOption =
      app.add_option("--stall-on", stallOn, "Stall only on this text")->type_name("TEXT");
  auto* stallMsOption = number("--stall-ms", &o->stallMs, "How long a stall lasts (default 30000)");
  app.add_option("--log", log, "Append one JSON line per message to FILE")->type_name("FILE");
  number("--exit-after", &o->exitAfter, "Exit after N received messages");
  number("--timeout-ms", &o->timeoutMs, "Exit after N ms");
  if (const auto status = qel::sim::ReadCommandLine(app, argc, argv)) return status;

  if (replyOption->count() > 0) o->reply = QByteArray::fromStdString(reply);
  if (malformed) o->reply = QByteArray("04AFZZ07");
  if (neverReply) o->reply.reset();
  o->stall = o->stall || stallOnOption->count() > 0 || stallMsOption->count() > 0;
  o->stallOn = QByteArray::fromStdString(stallOn);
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

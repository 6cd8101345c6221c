#include "ui/qt_toolkit.h"

#include <xcb/xcb.h>

#include <QtGui/qguiapplication_platform.h>
#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFile>
#include <QFont>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleFactory>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "qt_progress_bar.h"
#include "qt_wait.h"
#include "ui/core.h"
#include "ui/trace.h"

namespace qel::ui {
namespace {

// The designed font; desktops get an installed sans-serif with Cyrillic glyphs instead.
// Liberation Sans first: its widths match the design (DejaVu Sans is wide enough that
// "Загружаемая версия" runs into the version beside it); DejaVu Sans if it is missing.
constexpr const char* kDesignFont = "MS Sans Serif";
const QStringList kSubstituteFonts = {QStringLiteral("Liberation Sans"),
                                      QStringLiteral("DejaVu Sans")};

constexpr std::string_view kToolkit = "QtToolkit";

[[noreturn]] void Fatal(std::string_view what, std::string_view name) {
  ui::Fatal(kToolkit, what, name);
}

QString Q(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}
std::string S(const QString& s) {
  return s.toStdString();
}

// The frame that the window manager will put around w, asked for before w is first shown
// (_NET_REQUEST_FRAME_EXTENTS), so that the outer size is known when the window is placed.
// Empty without X11, or when the manager does not offer it or does not answer within 200 ms.
QMargins RequestFrameExtents(QWidget* w) {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  xcb_connection_t* c = x11 ? x11->connection() : nullptr;
  if (!c) return {};
  const auto atom = [c](const char* name) {
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(r);
    return a;
  };
  const auto property = [c](xcb_window_t win, xcb_atom_t prop, xcb_atom_t type) {
    std::vector<std::uint32_t> values;
    xcb_get_property_reply_t* r =
        xcb_get_property_reply(c, xcb_get_property(c, 0, win, prop, type, 0, 1024), nullptr);
    if (r && r->format == 32) {
      const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r));
      values.assign(v, v + xcb_get_property_value_length(r) / 4);
    }
    std::free(r);
    return values;
  };
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const xcb_atom_t request = atom("_NET_REQUEST_FRAME_EXTENTS");
  const xcb_atom_t extents = atom("_NET_FRAME_EXTENTS");
  const std::vector<std::uint32_t> supported =
      property(root, atom("_NET_SUPPORTED"), XCB_ATOM_ATOM);
  if (request == XCB_ATOM_NONE ||
      std::find(supported.begin(), supported.end(), request) == supported.end()) {
    return {};
  }
  const auto win = static_cast<xcb_window_t>(w->winId());
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = win;
  ev.type = request;
  xcb_send_event(c, 0, root,
                 XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                 reinterpret_cast<const char*>(&ev));
  xcb_flush(c);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  do {
    const std::vector<std::uint32_t> v = property(win, extents, XCB_ATOM_CARDINAL);
    if (v.size() >= 4) {
      // left, right, top, bottom
      return QMargins(static_cast<int>(v[0]), static_cast<int>(v[2]), static_cast<int>(v[1]),
                      static_cast<int>(v[3]));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < deadline);
  return {};
}

// The X window of the form destroyed by somebody else (xdotool windowclose, a crashing
// manager): that is a close, so the closing steps run and the program ends.
class DestroyWatch final : public QAbstractNativeEventFilter {
 public:
  DestroyWatch(const QWidget* w, std::function<void()> onDestroyed)
      : w_(w), onDestroyed_(std::move(onDestroyed)) {}
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    const auto* ev = static_cast<const xcb_generic_event_t*>(message);
    if ((ev->response_type & 0x7F) != XCB_DESTROY_NOTIFY) return false;
    // The window as it is now: Qt may make a new one when it first shows it.
    const auto win = static_cast<xcb_window_t>(w_->internalWinId());
    if (win == XCB_WINDOW_NONE || done_) return false;
    if (reinterpret_cast<const xcb_destroy_notify_event_t*>(ev)->window != win) return false;
    done_ = true;
    onDestroyed_();
    return false;
  }

 private:
  const QWidget* w_;
  bool done_ = false;
  std::function<void()> onDestroyed_;
};

QFont ControlFont(const QFont& base, const Font& f) {
  QFont font = base;
  font.setPixelSize(f.pixelSize);
  font.setBold(f.bold);
  return font;
}

// What a label and a button show of their state.
template <class Interface, class Widget>
class QtTextControl : public TextControl<Interface> {
 public:
  QtTextControl(ChangeSink& sink, const ControlSpec& design, Widget* w)
      : TextControl<Interface>(sink, design), w_(w) {}

 protected:
  void ShowText(const std::string& utf8) override {
    w_->setText(Q(utf8));
    TextChanged();
  }
  void ShowVisible(bool visible) override { w_->setVisible(visible); }
  virtual void TextChanged() {}
  Widget* w_;
};

class QtLabel final : public QtTextControl<Label, QLabel> {
 public:
  using QtTextControl::QtTextControl;

 private:
  // Labels size themselves to their text from a fixed left/top.
  void TextChanged() override { w_->adjustSize(); }
};

class QtButton final : public QtTextControl<Button, QPushButton> {
 public:
  QtButton(ChangeSink& sink, const ControlSpec& design, QPushButton* w)
      : QtTextControl(sink, design, w) {
    QObject::connect(w_, &QPushButton::clicked, w_, [this] {
      // Copy: the handler may replace itself.
      if (auto handler = onClick_) handler();
    });
  }
  void OnClick(std::function<void()> handler) override { onClick_ = std::move(handler); }

 private:
  std::function<void()> onClick_;
};

// Created disabled; an interval of 0 never fires.
class QtTimer final : public Timer {
 public:
  explicit QtTimer(unsigned intervalMs) : interval_(intervalMs) {
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] {
      if (auto handler = onTimer_) handler();
    });
  }
  void SetEnabled(bool enabled) override {
    enabled_ = enabled;
    if (enabled_) {
      Restart();
    } else {
      timer_.stop();
    }
  }
  bool Enabled() const override { return enabled_; }
  void OnTimer(std::function<void()> handler) override { onTimer_ = std::move(handler); }

 private:
  void Restart() {
    if (interval_ == 0) {
      timer_.stop();
      return;
    }
    timer_.start(static_cast<int>(std::min<unsigned>(interval_, INT_MAX)));
  }
  QTimer timer_;
  const unsigned interval_;
  bool enabled_ = false;
  std::function<void()> onTimer_;
};

class FormWindow final : public QWidget {
 public:
  std::function<void()> onCloseBox;
  bool allowClose = false;

 protected:
  void closeEvent(QCloseEvent* event) override {
    if (allowClose) {
      event->accept();
      return;
    }
    // The window stays until the loop ends, so a handler still running (a load) finishes on
    // screen; a disabled window takes no close box, as on the designed platform.
    event->ignore();
    if (isEnabled() && onCloseBox) onCloseBox();
  }
};

// What the form shares with the toolkit.
struct Shared {
  Trace trace;
  QEventLoop* loop = nullptr;  // Run()'s loop while it runs
  void EndLoop() {
    if (loop) loop->exit(0);
  }
};

class QtForm final : public Form {
 public:
  QtForm(Shared& tk, FormWindow* w) : tk_(tk), w_(w) {}
  int Width() const override { return OuterSize().width(); }
  int Height() const override { return OuterSize().height(); }
  void Move(int left, int top) override { w_->move(left, top); }
  void Show() override;
  void Close() override;
  void OnCloseQuery(std::function<bool()> handler) override { onCloseQuery_ = std::move(handler); }
  void Destroy() override;
  void SetEnabled(bool enabled) override;
  bool Enabled() const override { return w_->isEnabled(); }

  bool closing = false;
  bool destroyed = false;

 private:
  // Before the first show Qt knows no frame: the window manager's promised one is added.
  QSize OuterSize() const {
    const QRect frame = w_->frameGeometry();
    if (w_->isVisible() || frame != w_->geometry()) return frame.size();
    if (!extents_) extents_ = RequestFrameExtents(w_);
    return frame.marginsAdded(*extents_).size();
  }

  Shared& tk_;
  FormWindow* w_;
  std::function<bool()> onCloseQuery_;
  mutable std::optional<QMargins> extents_;
};

}  // namespace

struct QtToolkit::Impl {
  Shared shared;
  Trace& trace = shared.trace;
  std::string title;
  // Outlives the window: a style must outlast what it draws.
  std::unique_ptr<QStyle> barStyle;
  std::unique_ptr<FormWindow> window;
  std::unique_ptr<QtForm> form;
  ControlSet<QtLabel, QtButton, QtProgressBar> controls{kToolkit};
  Named<QtTimer> timers{kToolkit, "timer"};
  BoxKeeper boxes{trace};
  std::vector<QMessageBox*> openBoxes;  // innermost last
  std::unique_ptr<DestroyWatch> destroyWatch;
  QObject postTarget;  // lives on the window thread: Post() queues calls to it
  QtWait wait;
};

void QtForm::Show() {
  if (destroyed) return;
  w_->show();
  if (tk_.trace.On()) {
    const QRect g = w_->frameGeometry();
    tk_.trace.Line({{"form", "shown"},
                    {"left", g.left()},
                    {"top", g.top()},
                    {"width", g.width()},
                    {"height", g.height()}});
  }
}

void QtForm::Close() {
  if (destroyed) return;
  if (auto handler = onCloseQuery_; handler && !handler()) return;
  closing = true;
  tk_.EndLoop();
}

void QtForm::Destroy() {
  if (destroyed) return;
  destroyed = true;
  closing = true;
  w_->allowClose = true;
  w_->close();
  tk_.trace.Line({{"form", "destroyed"}});
  tk_.EndLoop();
}

void QtForm::SetEnabled(bool enabled) {
  if (w_->isEnabled() == enabled) return;
  w_->setEnabled(enabled);
  tk_.trace.FormEnabled(S(w_->objectName()), enabled);
}

void QtToolkit::BeforeApplication() {
  // Qt's X11 backing store shares its image with the server (MIT-SHM) and, before painting
  // into a region the server may still be reading, waits for a round trip to it. The progress
  // bar repaints the same region each time, so every drawn step paid that wait; through the
  // connection, this window's small repaints cost a copy of a few kilobytes instead. A value
  // the user set is kept.
  setenv("QT_XCB_NO_MITSHM", "1", 0);
}

namespace {
// The display probe's connection, open until the toolkit is made: an X server whose last
// client goes away resets itself, and Qt's own connection made meanwhile would fail.
xcb_connection_t* displayProbe = nullptr;
}  // namespace

bool QtToolkit::DisplayReachable(std::string* why) {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  // Another platform the user or a test chose (offscreen, wayland ...) is Qt's to open.
  if (platform && *platform && std::string_view(platform).substr(0, 3) != "xcb") return true;
  if (displayProbe) return true;
  int screen = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen);
  if (xcb_connection_has_error(c) == 0) {
    displayProbe = c;
    return true;
  }
  xcb_disconnect(c);
  // A Wayland session may still be opened by Qt's own plugin.
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (!(platform && *platform) && wayland && *wayland) return true;
  const char* display = std::getenv("DISPLAY");
  *why = display && *display ? std::string("cannot reach the display ") + display
                             : std::string("no display: DISPLAY is not set");
  *why += " (the loader is a window program: start it in a desktop session)";
  return false;
}

QtToolkit::QtToolkit() : impl_(std::make_unique<Impl>()) {
  if (!QApplication::instance()) Fatal("construct a QApplication first", "QtToolkit");
  QFont::insertSubstitutions(kDesignFont, kSubstituteFonts);
  // The form's close decides when the program ends, not the last window to hide.
  QApplication::setQuitOnLastWindowClosed(false);
  if (displayProbe) {
    xcb_disconnect(displayProbe);
    displayProbe = nullptr;
  }
}

QtToolkit::~QtToolkit() {
  if (impl_->destroyWatch) {
    QCoreApplication::instance()->removeNativeEventFilter(impl_->destroyWatch.get());
  }
  if (impl_->window) impl_->window->allowClose = true;
}

void QtToolkit::SetTitle(std::string_view utf8) {
  impl_->title = utf8;
}

std::string QtToolkit::Title() const {
  return impl_->title;
}

void QtToolkit::SetIcon(std::string_view resourcePath) {
  const QIcon icon(Q(resourcePath));
  QApplication::setWindowIcon(icon);
  if (impl_->window) impl_->window->setWindowIcon(icon);
}

Form& QtToolkit::CreateForm(const FormSpec& design, const ControlSpec* controls, int count) {
  if (impl_->window) Fatal("CreateForm called twice", design.name);
  auto& tk = *impl_;
  tk.window = std::make_unique<FormWindow>();
  FormWindow* w = tk.window.get();
  w->setObjectName(Q(design.name));
  // A fixed dialog border: system menu and close box, no minimise or maximise box.
  w->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                    Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                    Qt::MSWindowsFixedSizeDialogHint);
  w->setWindowTitle(Q(design.caption));
  w->setFixedSize(design.clientWidth, design.clientHeight);
  QFont formFont(kDesignFont);
  formFont.setPixelSize(design.font.pixelSize);
  formFont.setBold(design.font.bold);
  w->setFont(formFont);
  w->setBackgroundRole(QPalette::Button);
  w->setAutoFillBackground(true);
  w->onCloseBox = [this] {
    if (impl_->form) impl_->form->Close();
  };

  auto* panel = new QFrame(w);
  panel->setObjectName(Q(design.panelName));
  panel->setGeometry(design.panel.left, design.panel.top, design.panel.width, design.panel.height);
  panel->setFrameStyle(QFrame::Panel | QFrame::Raised);
  panel->setLineWidth(1);
  panel->setBackgroundRole(QPalette::Button);
  panel->setAutoFillBackground(true);

  QWidget* previousInTabOrder = nullptr;
  for (int i = 0; i < count; ++i) {
    const ControlSpec& c = controls[i];
    tk.controls.Claim(c.name);
    QWidget* widget = nullptr;
    switch (c.kind) {
      case ControlKind::Label: {
        auto* label = new QLabel(panel);
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        label->setFont(ControlFont(formFont, c.font));
        label->setText(Q(c.text));
        label->move(c.rect.left, c.rect.top);
        label->adjustSize();
        tk.controls.labels.Add(c.name, std::make_unique<QtLabel>(tk.trace, c, label));
        widget = label;
        break;
      }
      case ControlKind::Button: {
        auto* button = new QPushButton(Q(c.text), panel);
        button->setFont(ControlFont(formFont, c.font));
        button->setGeometry(c.rect.left, c.rect.top, c.rect.width, c.rect.height);
        button->setAutoDefault(false);
        tk.controls.buttons.Add(c.name, std::make_unique<QtButton>(tk.trace, c, button));
        widget = button;
        break;
      }
      case ControlKind::ProgressBar: {
        auto* bar = new QProgressBar(panel);
        // Qt's classic Windows bar: a sunken groove and a flat fill, close to the platform
        // bar this window was drawn for, and cheap to paint. Fusion's shaded, rounded bar
        // took about 0.5 ms of the window thread per repaint and woke Qt's thread pool.
        if (!tk.barStyle) tk.barStyle.reset(QStyleFactory::create(QStringLiteral("Windows")));
        if (tk.barStyle) {
          bar->setStyle(tk.barStyle.get());
          // Its groove fills the whole bar, so nothing beneath (the panel, the form) is
          // painted first on each repaint. Fusion's rounded corners show what is beneath.
          bar->setAttribute(Qt::WA_OpaquePaintEvent);
        }
        bar->setGeometry(c.rect.left, c.rect.top, c.rect.width, c.rect.height);
        tk.controls.bars.Add(c.name, std::make_unique<QtProgressBar>(tk.trace, c, bar));
        widget = bar;
        break;
      }
    }
    widget->setObjectName(Q(c.name));
    widget->setVisible(c.visible);
    if (c.kind != ControlKind::Label) {
      if (previousInTabOrder) QWidget::setTabOrder(previousInTabOrder, widget);
      previousInTabOrder = widget;
    }
    tk.trace.Designed(c);
  }
  if (!QApplication::windowIcon().isNull()) w->setWindowIcon(QApplication::windowIcon());
  tk.form = std::make_unique<QtForm>(tk.shared, w);
  if (qGuiApp->nativeInterface<QNativeInterface::QX11Application>()) {
    tk.destroyWatch = std::make_unique<DestroyWatch>(w, [this] {
      // Out of the event filter first; then as the close box, enabled or not.
      QMetaObject::invokeMethod(
          &impl_->postTarget,
          [this] {
            impl_->trace.Line({{"form", "lost"}});
            if (impl_->form) impl_->form->Close();
          },
          Qt::QueuedConnection);
    });
    QCoreApplication::instance()->installNativeEventFilter(tk.destroyWatch.get());
  }
  return *tk.form;
}

Label& QtToolkit::GetLabel(std::string_view name) {
  return impl_->controls.labels.Find(name);
}
Button& QtToolkit::GetButton(std::string_view name) {
  return impl_->controls.buttons.Find(name);
}
ProgressBar& QtToolkit::GetProgressBar(std::string_view name) {
  return impl_->controls.bars.Find(name);
}

Timer& QtToolkit::CreateTimer(std::string_view name, unsigned intervalMs) {
  return impl_->timers.Add(name, std::make_unique<QtTimer>(intervalMs));
}

int QtToolkit::ScreenWidth() const {
  const QScreen* screen = QGuiApplication::primaryScreen();
  return screen ? screen->geometry().width() : 0;
}

int QtToolkit::ScreenHeight() const {
  const QScreen* screen = QGuiApplication::primaryScreen();
  return screen ? screen->geometry().height() : 0;
}

void QtToolkit::MessageBox(std::string_view textUtf8, BoxIcon icon) {
  auto& tk = *impl_;
  QMessageBox box;  // no parent: centred on the screen, not on the form
  box.setWindowTitle(Q(tk.title));
  box.setTextFormat(Qt::PlainText);
  box.setText(Q(textUtf8));
  box.setIcon(icon == BoxIcon::Error ? QMessageBox::Critical : QMessageBox::NoIcon);
  QPushButton* ok = box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
  box.setDefaultButton(ok);
  box.setEscapeButton(ok);
  box.setWindowModality(Qt::ApplicationModal);

  tk.boxes.Show(tk.form.get(), textUtf8, icon, [&](bool atOnce) {
    const QMargins extents = atOnce ? QMargins() : RequestFrameExtents(&box);
    box.show();
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
      QRect frame = box.frameGeometry();
      if (frame == box.geometry()) frame = frame.marginsAdded(extents);
      const QPoint centre = screen->geometry().center();
      box.move(centre.x() - frame.width() / 2, centre.y() - frame.height() / 2);
    }
    if (atOnce) {
      box.done(QDialog::Accepted);
    } else {
      tk.openBoxes.push_back(&box);
      box.exec();
      tk.openBoxes.erase(std::find(tk.openBoxes.begin(), tk.openBoxes.end(), &box));
    }
  });
}

void QtToolkit::CloseBoxesAtOnce() {
  impl_->boxes.CloseAtOnce();
  // The boxes open now as well, every one: each returns once control is back in its loop.
  for (QMessageBox* box : impl_->openBoxes) box->done(QDialog::Accepted);
}

int QtToolkit::Run() {
  auto& tk = *impl_;
  if (tk.form && !tk.form->closing) {
    QEventLoop loop;
    tk.shared.loop = &loop;
    loop.exec();
    tk.shared.loop = nullptr;
  }
  if (tk.form) tk.form->Destroy();
  return 0;
}

void QtToolkit::ProcessMessages() {
  QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void QtToolkit::WaitMessage(unsigned ms) {
  impl_->wait.Wait(ms);
}

void QtToolkit::Wake() {
  impl_->wait.Wake();
}

void QtToolkit::Post(std::function<void()> fn) {
  QMetaObject::invokeMethod(
      &impl_->postTarget,
      [fn = std::move(fn)] {
        if (fn) fn();
      },
      Qt::QueuedConnection);
}

std::optional<std::vector<std::uint8_t>> QtToolkit::LoadResource(std::string_view type,
                                                                 std::string_view name) const {
  QFile file(QStringLiteral(":/") + Q(type) + QLatin1Char('/') + Q(name));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray data = file.readAll();
  return std::vector<std::uint8_t>(data.begin(), data.end());
}

std::uint32_t QtToolkit::GetTickCount() const {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms));
}

void QtToolkit::Sleep(unsigned ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

QWidget* QtToolkit::Window() const {
  return impl_->window.get();
}

}  // namespace qel::ui

#include "ui/qt_toolkit.h"

#include <glib.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QtGui/qguiapplication_platform.h>
#include <QAbstractEventDispatcher>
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
#include <QStyleOptionProgressBar>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace qel::ui {
namespace {

// The designed font; desktops get an installed sans-serif with Cyrillic glyphs instead.
// Liberation Sans first: its widths match the design (DejaVu Sans is wide enough that
// "Загружаемая версия" runs into the version beside it); DejaVu Sans if it is missing.
constexpr const char* kDesignFont = "MS Sans Serif";
const QStringList kSubstituteFonts = {QStringLiteral("Liberation Sans"),
                                      QStringLiteral("DejaVu Sans")};

[[noreturn]] void Fatal(std::string_view what, std::string_view name) {
  std::fprintf(stderr, "QtToolkit: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(name.size()), name.data());
  std::abort();
}

QString Q(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}
std::string S(const QString& s) {
  return s.toStdString();
}

// JSON lines for end-to-end tests; inert without QEL_UI_TRACE. Members keep the order they
// are given in, after "t_ms".
class Trace {
 public:
  using Json = nlohmann::ordered_json;

  Trace() {
    const char* path = std::getenv("QEL_UI_TRACE");
    if (path && *path) file_ = std::fopen(path, "a");
    // QEL_UI_TRACE_DETAIL=states leaves out the progress bar's steps (a line per block), for a
    // benchmark that must not count its own probe as the loader's cost.
    const char* detail = std::getenv("QEL_UI_TRACE_DETAIL");
    steps_ = !(detail && std::string_view(detail) == "states");
    // The origin of t_ms on the system's monotonic clock, so that another process (a
    // benchmark driving the window) can place its own readings on the same time line.
    if (file_) {
      const auto us =
          std::chrono::duration_cast<std::chrono::microseconds>(start_.time_since_epoch()).count();
      Line({{"trace", "start"}, {"steady_us", us}});
    }
  }
  ~Trace() {
    if (file_) std::fclose(file_);
  }
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  bool On() const { return file_ != nullptr; }
  // Whether each progress step is traced.
  bool Steps() const { return On() && steps_; }

  // members: a JSON object, written after "t_ms".
  void Line(const Json& members) {
    if (!file_) return;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start_)
                        .count();
    Json line = {{"t_ms", ms}};
    for (const auto& [key, value] : members.items()) line[key] = value;
    // A text that is not UTF-8 is traced with replacement characters rather than throwing.
    const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::fprintf(file_, "%s\n", text.c_str());
    std::fflush(file_);
  }

  void Control(std::string_view ctl, std::string_view member, const Json& value) {
    if (On()) Line({{"ctl", ctl}, {member, value}});
  }

 private:
  std::FILE* file_ = nullptr;
  bool steps_ = true;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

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

// What a label and a button share: a text and a visibility, traced as they change.
template <class Interface, class Widget>
class QtTextControl : public Interface {
 public:
  QtTextControl(Widget* w, Trace& trace) : w_(w), trace_(trace) {}
  void SetText(std::string_view utf8) override {
    const QString text = Q(utf8);
    if (w_->text() == text) return;
    w_->setText(text);
    TextChanged();
    trace_.Control(S(w_->objectName()), "text", utf8);
  }
  std::string Text() const override { return S(w_->text()); }
  void SetVisible(bool visible) override {
    if (Visible() == visible) return;
    w_->setVisible(visible);
    trace_.Control(S(w_->objectName()), "visible", visible);
  }
  bool Visible() const override { return !w_->isHidden(); }

 protected:
  virtual void TextChanged() {}
  Widget* w_;

 private:
  Trace& trace_;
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
  QtButton(QPushButton* w, Trace& trace) : QtTextControl(w, trace) {
    QObject::connect(w_, &QPushButton::clicked, w_, [this] {
      // Copy: the handler may replace itself.
      if (auto handler = onClick_) handler();
    });
  }
  void OnClick(std::function<void()> handler) override { onClick_ = std::move(handler); }

 private:
  std::function<void()> onClick_;
};

// Every position is kept, but Qt is told only the ones that change what the bar draws: a
// QProgressBar repaints (synchronously) only when its value has moved by more than one chunk
// of the style's groove since the last paint, or reached an end, and each value it is told
// costs a style query even when nothing is painted. The same rule is applied here from the
// style's figures, read once per size, so Qt sees exactly the values it would have painted.
class QtProgressBar final : public ProgressBar, private QObject {
 public:
  QtProgressBar(QProgressBar* w, Trace& trace) : w_(w), trace_(trace) {
    w_->setTextVisible(false);
    w_->setRange(min_, max_);
    w_->setValue(position_);
    w_->installEventFilter(this);
  }
  void SetRange(int min, int max) override {
    if (min == min_ && max == max_) return;
    min_ = min;
    max_ = std::max(min, max);
    w_->setRange(min_, max_);
    if (trace_.On()) trace_.Control(S(w_->objectName()), "range", Trace::Json::array({min_, max_}));
    // Keep the position inside the range, where Qt would reset the bar to empty.
    const int kept = std::clamp(position_, min_, max_);
    w_->setValue(kept);
    if (kept != position_) {
      position_ = kept;
      if (trace_.On()) trace_.Control(S(w_->objectName()), "position", position_);
    }
  }
  void SetPosition(int position) override {
    position = std::clamp(position, min_, max_);
    if (position == position_) return;
    position_ = position;
    if (Draws(position)) {
      w_->setValue(position);
      // Should Qt's own rule ever differ from this one, what this one says is drawn still is.
      if (lastPainted_ != position && w_->isVisible()) w_->update();
    }
    // Once per block during a load: build the trace line only when steps are traced.
    if (trace_.Steps()) trace_.Control(S(w_->objectName()), "position", position);
  }
  int Position() const override { return position_; }
  void SetVisible(bool visible) override {
    if (Visible() == visible) return;
    w_->setVisible(visible);
    trace_.Control(S(w_->objectName()), "visible", visible);
  }
  bool Visible() const override { return !w_->isHidden(); }

 private:
  // Whether Qt, told this value, would paint: at either end, when the text shows the value,
  // while the bar is not on screen (no paint, so telling costs nothing drawn), or when the move
  // since the last painted value exceeds one chunk.
  bool Draws(int position) {
    if (position == min_ || position == max_ || lastPainted_ < min_ || lastPainted_ > max_ ||
        w_->isTextVisible() || !w_->isVisible()) {
      return true;
    }
    if (w_->size() != measuredFor_) Measure();
    const auto moved = std::abs(qint64{position} - lastPainted_);
    return moved * grooveLength_ > qint64{chunk_} * (qint64{max_} - min_);
  }
  void Measure() {
    QStyleOptionProgressBar opt;
    opt.initFrom(w_);
    opt.minimum = min_;
    opt.maximum = max_;
    opt.progress = w_->value();
    chunk_ = w_->style()->pixelMetric(QStyle::PM_ProgressBarChunkWidth, &opt, w_);
    const QRect groove = w_->style()->subElementRect(QStyle::SE_ProgressBarGroove, &opt, w_);
    grooveLength_ = w_->orientation() == Qt::Horizontal ? groove.width() : groove.height();
    measuredFor_ = w_->size();
  }
  // A paint for another reason (exposed, enabled, shown) draws the position as it is.
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint && w_->value() != position_) {
      // Told without the repaint setValue might start inside this paint; the update that
      // re-enabling schedules repaints nothing new.
      w_->setUpdatesEnabled(false);
      w_->setValue(position_);
      w_->setUpdatesEnabled(true);
    }
    if (event->type() == QEvent::Paint) lastPainted_ = position_;
    return false;
  }

  QProgressBar* w_;
  Trace& trace_;
  int min_ = 0;  // the platform's defaults
  int max_ = 100;
  int position_ = 0;
  int lastPainted_ = -1;  // below the range: not painted yet
  QSize measuredFor_;     // the size the figures below were read for
  int chunk_ = 1;
  qint64 grooveLength_ = 1;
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
  std::map<std::string, std::unique_ptr<QtLabel>, std::less<>> labels;
  std::map<std::string, std::unique_ptr<QtButton>, std::less<>> buttons;
  std::map<std::string, std::unique_ptr<QtProgressBar>, std::less<>> bars;
  std::map<std::string, std::unique_ptr<QtTimer>, std::less<>> timers;
  bool closeBoxesAtOnce = false;
  std::vector<QMessageBox*> openBoxes;  // innermost last
  std::unique_ptr<DestroyWatch> destroyWatch;
  QObject postTarget;  // lives on the window thread: Post() queues calls to it
  QTimer deadline;     // ends one WaitMessage when the dispatcher is not GLib's
  QAbstractEventDispatcher* dispatcher = nullptr;
  GMainContext* glib = nullptr;  // the dispatcher's context when it is GLib's
  std::vector<GPollFD> pollFds;  // kept across waits
  // Wake() ends a GLib wait through an eventfd of its own, polled beside the loop's sources:
  // the dispatcher's wake-up would also make Qt's posted-event and window-system sources
  // ready, and each would be dispatched for nothing. -1 when the wait is not GLib's.
  int wakeFd = -1;
  std::atomic<int> sleepingIn{0};  // where the wait sleeps now: a SleepIn, kAwake between
  std::atomic<bool> wakePending{false};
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
  tk_.trace.Line({{"form", "enabled"}, {"value", enabled}});
}

void QtToolkit::BeforeApplication() {
  // Qt's X11 backing store shares its image with the server (MIT-SHM) and, before painting
  // into a region the server may still be reading, waits for a round trip to it. The progress
  // bar repaints the same region each time, so every drawn step paid that wait; through the
  // connection, this window's small repaints cost a copy of a few kilobytes instead. A value
  // the user set is kept.
  setenv("QT_XCB_NO_MITSHM", "1", 0);
}

QtToolkit::QtToolkit() : impl_(std::make_unique<Impl>()) {
  if (!QApplication::instance()) Fatal("construct a QApplication first", "QtToolkit");
  QFont::insertSubstitutions(kDesignFont, kSubstituteFonts);
  // The form's close decides when the program ends, not the last window to hide.
  QApplication::setQuitOnLastWindowClosed(false);
  impl_->deadline.setSingleShot(true);
  impl_->deadline.setTimerType(Qt::PreciseTimer);
  impl_->dispatcher = QAbstractEventDispatcher::instance();
  // Qt's GLib dispatcher runs the window thread on the default context.
  if (impl_->dispatcher && impl_->dispatcher->inherits("QEventDispatcherGlib")) {
    impl_->glib = g_main_context_default();
    impl_->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
}

QtToolkit::~QtToolkit() {
  if (impl_->destroyWatch) {
    QCoreApplication::instance()->removeNativeEventFilter(impl_->destroyWatch.get());
  }
  if (impl_->window) impl_->window->allowClose = true;
  if (impl_->wakeFd >= 0) close(impl_->wakeFd);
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
    const std::string name(c.name);
    if (tk.labels.count(name) || tk.buttons.count(name) || tk.bars.count(name)) {
      Fatal("duplicate control", name);
    }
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
        tk.labels.emplace(name, std::make_unique<QtLabel>(label, tk.trace));
        widget = label;
        break;
      }
      case ControlKind::Button: {
        auto* button = new QPushButton(Q(c.text), panel);
        button->setFont(ControlFont(formFont, c.font));
        button->setGeometry(c.rect.left, c.rect.top, c.rect.width, c.rect.height);
        button->setAutoDefault(false);
        tk.buttons.emplace(name, std::make_unique<QtButton>(button, tk.trace));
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
        tk.bars.emplace(name, std::make_unique<QtProgressBar>(bar, tk.trace));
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
    if (tk.trace.On()) {
      if (c.kind != ControlKind::ProgressBar) tk.trace.Control(c.name, "text", c.text);
      tk.trace.Control(c.name, "visible", c.visible);
    }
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

template <class Map>
static auto& FindIn(Map& map, std::string_view name, std::string_view kind) {
  auto it = map.find(name);
  if (it == map.end()) Fatal(kind, name);
  return *it->second;
}

Label& QtToolkit::GetLabel(std::string_view name) {
  return FindIn(impl_->labels, name, "no label");
}
Button& QtToolkit::GetButton(std::string_view name) {
  return FindIn(impl_->buttons, name, "no button");
}
ProgressBar& QtToolkit::GetProgressBar(std::string_view name) {
  return FindIn(impl_->bars, name, "no progress bar");
}

Timer& QtToolkit::CreateTimer(std::string_view name, unsigned intervalMs) {
  if (impl_->timers.count(name)) Fatal("duplicate timer", name);
  auto& timer = impl_->timers[std::string(name)];
  timer = std::make_unique<QtTimer>(intervalMs);
  return *timer;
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

  // Restore what was there before: a nested box must not re-enable a form that an outer
  // box (or the workflow) disabled.
  const bool wasEnabled = tk.form && tk.form->Enabled();
  if (tk.form) tk.form->SetEnabled(false);
  const bool atOnce = tk.closeBoxesAtOnce;
  tk.trace.Line({{"box", textUtf8},
                 {"icon", icon == BoxIcon::Error ? "error" : "none"},
                 {"closed_at_once", atOnce}});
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
  tk.trace.Line({{"box_closed", textUtf8}});
  if (tk.form && wasEnabled) tk.form->SetEnabled(true);
}

void QtToolkit::CloseBoxesAtOnce() {
  impl_->closeBoxesAtOnce = true;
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

namespace {

// Where a WaitMessage sleeps, so that Wake() ends that sleep and no other.
enum SleepIn : int { kAwake, kInGlibPoll, kInDispatcher };

// Either the sleeper sees a Wake() that came meanwhile or that Wake() sees the sleep and ends
// it (both sequentially consistent), so none is missed. A wake for a sleep that then did not
// happen is left in wakeFd and ends the next one early, once.
class Sleeping {
 public:
  Sleeping(std::atomic<int>& in, SleepIn where, const std::atomic<bool>& wakePending) : in_(in) {
    in_.store(where, std::memory_order_seq_cst);
    woken_ = wakePending.load(std::memory_order_seq_cst);
  }
  ~Sleeping() { in_.store(kAwake, std::memory_order_seq_cst); }
  Sleeping(const Sleeping&) = delete;
  Sleeping& operator=(const Sleeping&) = delete;
  bool Woken() const { return woken_; }

 private:
  std::atomic<int>& in_;
  bool woken_ = false;
};

// One pass of the GLib loop with a bound of our own on its sleep: the sleep ends on any of the
// loop's sources (window events, posted calls, Qt's timers), on the toolkit's wake-up eventfd
// or at the bound, and what is ready is then handled. A timer per wait would cost a
// registration and a removal each time. The caller holds the context.
void GlibPass(GMainContext* context, std::vector<GPollFD>& fds, int wakeFd,
              std::atomic<int>& sleepingIn, const std::atomic<bool>& wakePending, unsigned ms) {
  gint priority = G_PRIORITY_DEFAULT;
  g_main_context_prepare(context, &priority);
  gint timeout = -1;
  gint n = 0;
  for (;;) {
    n = g_main_context_query(context, priority, &timeout, fds.data(),
                             static_cast<gint>(fds.size()));
    if (n < static_cast<gint>(fds.size())) break;
    fds.resize(static_cast<std::size_t>(n) + 1);  // and one for the wake-up
  }
  const auto bound = static_cast<gint>(std::min<unsigned>(ms, INT_MAX));
  if (timeout < 0 || timeout > bound) timeout = bound;
  GPollFD& wake = fds[static_cast<std::size_t>(n)];
  wake = {wakeFd, G_IO_IN, 0};
  {
    const Sleeping sleeping(sleepingIn, kInGlibPoll, wakePending);
    if (sleeping.Woken()) timeout = 0;
    (void)g_main_context_get_poll_func(context)(fds.data(), static_cast<guint>(n) + 1, timeout);
  }
  if (wake.revents & G_IO_IN) {
    std::uint64_t count = 0;
    (void)!read(wakeFd, &count, sizeof count);  // non-blocking: only empties the counter
  }
  // The loop's own descriptors only; a handler dispatched here may wait again and reuse fds.
  if (g_main_context_check(context, priority, fds.data(), n)) g_main_context_dispatch(context);
}

}  // namespace

void QtToolkit::WaitMessage(unsigned ms) {
  auto& tk = *impl_;
  if (tk.wakePending.exchange(false, std::memory_order_acq_rel)) return;
  if (ms == 0) return;
  // The context is the window thread's own; it could only fail to be held if another thread
  // ran the default context, and then Qt's own wait is used.
  if (tk.glib && tk.wakeFd >= 0 && g_main_context_acquire(tk.glib)) {
    GlibPass(tk.glib, tk.pollFds, tk.wakeFd, tk.sleepingIn, tk.wakePending, ms);
    g_main_context_release(tk.glib);
  } else {
    // The deadline is one more event source: the dispatcher sleeps until it, a posted call,
    // Wake() (dispatcher wake-up) or any window event, and then returns.
    const Sleeping sleeping(tk.sleepingIn, kInDispatcher, tk.wakePending);
    if (!sleeping.Woken()) {
      tk.deadline.start(static_cast<int>(std::min<unsigned>(ms, INT_MAX)));
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
      tk.deadline.stop();
    }
  }
  // A Wake() that arrived during this wait is used up; one that comes later ends the next.
  tk.wakePending.store(false, std::memory_order_release);
}

void QtToolkit::Wake() {
  auto& tk = *impl_;
  tk.wakePending.store(true, std::memory_order_seq_cst);
  switch (tk.sleepingIn.load(std::memory_order_seq_cst)) {
    case kInGlibPoll: {
      const std::uint64_t one = 1;
      (void)!write(tk.wakeFd, &one, sizeof one);
      break;
    }
    case kInDispatcher:
      if (tk.dispatcher) tk.dispatcher->wakeUp();
      break;
    default:  // not asleep: the flag alone ends the next wait
      break;
  }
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

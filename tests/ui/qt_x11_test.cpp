// The real window on a real X server (run under xvfb-run): what only a window system does,
// the frame a window manager promises and the window destroyed from outside.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QtGui/qguiapplication_platform.h>
#include <QApplication>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "app/layout.h"
#include "ui/qt_toolkit.h"

namespace qel::ui {
namespace {

using namespace std::chrono_literals;
constexpr auto kHang = 10s;  // only catches a hang

xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(r);
  return a;
}

// Just enough of a window manager: it offers _NET_REQUEST_FRAME_EXTENTS and answers it with a
// frame of 1 px left, right and bottom and a 20 px title bar. It manages nothing else, so
// windows map and move as without a manager.
class FrameExtentsManager {
 public:
  FrameExtentsManager() : c_(xcb_connect(nullptr, nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    request_ = Atom(c_, "_NET_REQUEST_FRAME_EXTENTS");
    extents_ = Atom(c_, "_NET_FRAME_EXTENTS");
    supported_ = Atom(c_, "_NET_SUPPORTED");
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &mask);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, supported_, XCB_ATOM_ATOM, 32, 1,
                        &request_);
    xcb_flush(c_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FrameExtentsManager() {
    stop_.store(true);
    thread_.join();
    xcb_delete_property(c_, root_, supported_);
    // A round trip: the property is gone before the next test looks.
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    xcb_disconnect(c_);
  }
  int Answered() const { return answered_.load(); }

 private:
  void Serve() {
    while (!stop_.load()) {
      xcb_generic_event_t* ev = xcb_poll_for_event(c_);
      if (!ev) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      if ((ev->response_type & 0x7F) == XCB_CLIENT_MESSAGE) {
        const auto* m = reinterpret_cast<xcb_client_message_event_t*>(ev);
        if (m->type == request_) {
          const std::uint32_t frame[4] = {1, 1, 20, 1};  // left, right, top, bottom
          xcb_change_property(c_, XCB_PROP_MODE_REPLACE, m->window, extents_, XCB_ATOM_CARDINAL, 32,
                              4, frame);
          xcb_flush(c_);
          answered_.fetch_add(1);
        }
      }
      std::free(ev);
    }
  }

  xcb_connection_t* c_;
  xcb_window_t root_ = 0;
  xcb_atom_t request_ = 0, extents_ = 0, supported_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

class X11Window : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qGuiApp->nativeInterface<QNativeInterface::QX11Application>())
      GTEST_SKIP() << "not on X11 (" << QGuiApplication::platformName().toStdString() << ")";
  }
  Form& Create() {
    tk.SetTitle(app::kApplicationTitle);
    return tk.CreateForm(app::kFormSpec, app::kControls.data(),
                         static_cast<int>(app::kControls.size()));
  }
  QtToolkit tk;
};

TEST_F(X11Window, OuterSizeBeforeTheFirstShowIncludesTheManagersFrame) {
  FrameExtentsManager manager;
  Form& form = Create();
  EXPECT_EQ(form.Width(), app::kFormSpec.clientWidth + 2);
  EXPECT_EQ(form.Height(), app::kFormSpec.clientHeight + 21);
  EXPECT_EQ(manager.Answered(), 1);  // asked once, then known
}

TEST_F(X11Window, WithoutAManagerTheOuterSizeIsTheClientSize) {
  Form& form = Create();
  EXPECT_EQ(form.Width(), app::kFormSpec.clientWidth);
  EXPECT_EQ(form.Height(), app::kFormSpec.clientHeight);
}

TEST_F(X11Window, BoxesAreCentredWithTheManagersFrame) {
  FrameExtentsManager manager;
  Create().Show();
  QRect placed;
  QTimer::singleShot(0, [&] {
    QWidget* box = QApplication::activeModalWidget();
    ASSERT_NE(box, nullptr);
    placed = QRect(box->pos(), box->size());
    static_cast<QMessageBox*>(box)->done(QDialog::Accepted);
  });
  tk.MessageBox("Time out", BoxIcon::None);
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  // The outer box (client + 2 x 21) centred: its top-left where the frame's goes.
  EXPECT_EQ(placed.left(), screen.center().x() - (placed.width() + 2) / 2);
  EXPECT_EQ(placed.top(), screen.center().y() - (placed.height() + 21) / 2);
}

TEST_F(X11Window, AWindowDestroyedFromOutsideIsAClose) {
  Form& form = Create();
  int queries = 0;
  form.OnCloseQuery([&] {
    ++queries;
    return true;
  });
  form.Show();
  QApplication::processEvents();
  const auto win = static_cast<xcb_window_t>(tk.Window()->winId());
  // The window exists on the server (Qt's requests are out) before somebody else destroys
  // it, as xdotool windowclose does.
  xcb_connection_t* own =
      qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
  std::free(xcb_get_input_focus_reply(own, xcb_get_input_focus(own), nullptr));
  xcb_connection_t* other = xcb_connect(nullptr, nullptr);
  xcb_generic_error_t* error = xcb_request_check(other, xcb_destroy_window_checked(other, win));
  EXPECT_EQ(error, nullptr);
  std::free(error);
  xcb_disconnect(other);
  bool watchdogFired = false;
  QTimer::singleShot(kHang, [&] {
    watchdogFired = true;
    form.Destroy();
  });
  EXPECT_EQ(tk.Run(), 0);
  EXPECT_FALSE(watchdogFired);
  EXPECT_EQ(queries, 1);
}

}  // namespace
}  // namespace qel::ui

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// The real window as built, headless (Qt's offscreen platform unless told otherwise).
#include <gtest/gtest.h>

#include <unistd.h>
#include <QApplication>
#include <QFile>
#include <QFontMetrics>
#include <QFrame>
#include <QIcon>
#include <QImageReader>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "app/layout.h"
#include "support/golden_layout.h"
#include "ui/qt_toolkit.h"

namespace qel::ui {
namespace {

// Builds the loader's window from the application's own layout tables and compares the Qt widgets
// behind it, found by object name, with a golden list and fixed values. The QtWindow tests share a
// fixture that is new for each test and holds a toolkit without a form until Create is called. The
// two suites at the end make their own toolkit: one checks the embedded resources against files on
// disk, the other sets an environment variable first and reads the trace once the toolkit is gone.
std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // An ASSERT cannot be used in a function that returns a value. A file that does not open is
  // reported here and gives an empty vector.
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A trace file's lines; the file is removed, since the trace appends.
std::vector<std::string> TakeLines(const std::filesystem::path& path) {
  // A file that does not exist gives no lines, so the counts made from them fail rather than this
  // function.
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::filesystem::remove(path);
  return lines;
}

// How many of the lines hold part.
long CountHolding(const std::vector<std::string>& lines, const std::string& part) {
  // Counts lines, not occurrences: a line that holds part twice adds one.
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

class QtWindow : public ::testing::Test {
 protected:
  Form& Create() {
    tk.SetTitle(app::kApplicationTitle);
    Form& form = tk.CreateForm(app::kFormSpec, app::kControls.data(),
                               static_cast<int>(app::kControls.size()));
    return form;
  }
  template <class W>
  W* Find(const char* name) {
    // The search goes through all levels, so it reaches the controls inside the panel. It gives
    // null for a wrong type as well as for an unknown name, and callers that go on to use the
    // widget must check for that themselves.
    auto* w = tk.Window()->findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  QtToolkit tk;
};

using support::kGoldenControls;
using Golden = support::GoldenControl;

TEST_F(QtWindow, EveryControlAsDesigned) {
  Create();
  QWidget* w = tk.Window();
  ASSERT_NE(w, nullptr);
  for (const Golden& g : kGoldenControls) {
    SCOPED_TRACE(g.name);
    QWidget* c = Find<QWidget>(g.name);
    ASSERT_NE(c, nullptr);
    // The positions below are relative to the parent, so they mean what the golden list means only
    // while the panel is that parent.
    EXPECT_EQ(c->parentWidget()->objectName(), "Panel1");
    EXPECT_EQ(c->x(), g.left);
    EXPECT_EQ(c->y(), g.top);
    // The form is not shown here, so isVisible() would be false for every control; isHidden()
    // tells each control's own setting.
    EXPECT_EQ(!c->isHidden(), g.visible);
    EXPECT_EQ(c->font().pixelSize(), g.pixelSize);
    EXPECT_EQ(c->font().bold(), g.bold);
    // This is the family asked for, which a QFont keeps even when another font is drawn in its
    // place.
    EXPECT_EQ(c->font().family(), "MS Sans Serif");
    const QString text = QString::fromUtf8(g.text);
    switch (g.kind) {
      case ControlKind::Label: {
        auto* label = qobject_cast<QLabel*>(c);
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text(), text);
        // Labels size themselves to their text: nothing of it may be cut off.
        const QFontMetrics fm(label->font());
        EXPECT_GE(label->width(), fm.horizontalAdvance(text));
        EXPECT_GE(label->height(), fm.height());
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        break;
      }
      case ControlKind::Button: {
        auto* button = qobject_cast<QPushButton*>(c);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->text(), text);
        EXPECT_EQ(button->size(), QSize(g.width, g.height));
        // A button has a fixed size and does not grow, so its caption has to fit the designed
        // width.
        EXPECT_GE(button->width(), QFontMetrics(button->font()).horizontalAdvance(text));
        break;
      }
      case ControlKind::ProgressBar: {
        auto* bar = qobject_cast<QProgressBar*>(c);
        ASSERT_NE(bar, nullptr);
        EXPECT_EQ(bar->size(), QSize(g.width, g.height));
        EXPECT_EQ(bar->minimum(), 0);
        EXPECT_EQ(bar->maximum(), 100);
        // A new QProgressBar holds -1, below its minimum, until it is given a value, so 0 shows
        // that one was set.
        EXPECT_EQ(bar->value(), 0);
        break;
      }
    }
  }
}

TEST_F(QtWindow, FormIsAFixedDialogWithItsPanel) {
  Create();
  QWidget* w = tk.Window();
  EXPECT_EQ(w->objectName(), "Form1");
  EXPECT_EQ(w->windowTitle(), "QEL USB Interface loader V2.0");
  EXPECT_EQ(w->size(), QSize(344, 270));
  // Equal minimum and maximum sizes are what keep the window from being resized.
  EXPECT_EQ(w->minimumSize(), QSize(344, 270));
  EXPECT_EQ(w->maximumSize(), QSize(344, 270));
  const Qt::WindowFlags f = w->windowFlags();
  // The window type shares one integer with the hint bits, so it is masked out before it is
  // compared.
  EXPECT_EQ(f & Qt::WindowType_Mask, Qt::Dialog);
  EXPECT_TRUE(f & Qt::WindowCloseButtonHint);
  EXPECT_TRUE(f & Qt::WindowSystemMenuHint);
  EXPECT_TRUE(f & Qt::CustomizeWindowHint);
  EXPECT_FALSE(f & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(f & Qt::WindowMaximizeButtonHint);
  EXPECT_EQ(w->font().family(), "MS Sans Serif");
  EXPECT_EQ(w->font().pixelSize(), 11);
  // QFontInfo tells the font really used, here the substitute for the family asked for above.
  EXPECT_EQ(QFontInfo(w->font()).family(), "Liberation Sans");
  EXPECT_EQ(w->backgroundRole(), QPalette::Button);

  auto* panel = Find<QFrame>("Panel1");
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->parentWidget(), w);
  EXPECT_EQ(panel->geometry(), QRect(0, 0, 345, 273));
  // children() counts every direct child object, so this also fails on a control too many or a
  // helper object added to the panel.
  EXPECT_EQ(panel->children().size(), static_cast<qsizetype>(std::size(kGoldenControls)));
}

TEST_F(QtWindow, SubstituteFontHasTheCyrillicGlyphs) {
  Create();
  auto* label = Find<QLabel>("Label6");
  ASSERT_NE(label, nullptr);
  const QFontMetrics fm(label->font());
  // Each of these letters is a single UTF-16 unit, so going through the string by QChar tests
  // whole characters.
  for (const QChar ch : QString::fromUtf8("ЗагружаемяверсТкщОтнЛНЕУСЙВ")) {
    EXPECT_TRUE(fm.inFont(ch)) << static_cast<int>(ch.unicode());
  }
}

TEST_F(QtWindow, LabelsDoNotRunIntoTheirNeighbours) {
  Create();
  // The labels grow with their text, so the check needs a version in place: "2.10" is longer than
  // the "X.X" that Label7 starts with.
  tk.GetLabel("Label5").SetText("2.10");
  tk.GetLabel("Label7").SetText("2.10");
  for (const auto& [left, right] : {std::pair{"Label4", "Label5"}, std::pair{"Label6", "Label7"}}) {
    SCOPED_TRACE(left);
    auto* a = Find<QLabel>(left);
    auto* b = Find<QLabel>(right);
    ASSERT_TRUE(a && b);
    // right() is the last pixel covered, left + width - 1. A label at 10 that is 30 wide ends at
    // 39, so its neighbour may start at 40 but not at 39.
    EXPECT_LT(a->geometry().right(), b->x());
    EXPECT_LE(b->geometry().right(), 344);
  }
  auto* status = Find<QLabel>("Label8");
  ASSERT_NE(status, nullptr);
  EXPECT_LE(status->geometry().bottom(), 270);  // the status line stays inside the client area
}

TEST_F(QtWindow, TabOrderIsProgressBarThenTheButtons) {
  Create();
  QWidget* bar = Find<QWidget>("ProgressBar1");
  QWidget* b1 = Find<QWidget>("Button1");
  QWidget* b2 = Find<QWidget>("Button2");
  ASSERT_TRUE(bar && b1 && b2);
  // The chain links widgets that take no focus too, so these three must follow one another
  // directly, with no label between them.
  EXPECT_EQ(bar->nextInFocusChain(), b1);
  EXPECT_EQ(b1->nextInFocusChain(), b2);
}

TEST_F(QtWindow, LabelsGrowWithNewTextFromTheirLeftTop) {
  Create();
  Label& status = tk.GetLabel("Label8");
  auto* label = Find<QLabel>("Label8");
  ASSERT_NE(label, nullptr);
  const QString text = QString::fromUtf8("НЕТ УСТРОЙСТВА");
  status.SetText("НЕТ УСТРОЙСТВА");
  EXPECT_EQ(status.Text(), "НЕТ УСТРОЙСТВА");
  EXPECT_EQ(label->pos(), QPoint(48, 241));
  EXPECT_GE(label->width(), QFontMetrics(label->font()).horizontalAdvance(text));
  // Plain text: a host-supplied string never turns into markup.
  status.SetText("<b>x</b>");
  EXPECT_EQ(label->text(), "<b>x</b>");
}

TEST_F(QtWindow, ButtonShowsAndRunsItsHandlerOnAClick) {
  Create();
  Button& b1 = tk.GetButton("Button1");
  EXPECT_FALSE(b1.Visible());
  b1.SetVisible(true);
  // The form has not been shown, so this must be the button's own setting and not whether it is on
  // screen.
  EXPECT_TRUE(b1.Visible());
  int clicks = 0;
  b1.OnClick([&] { ++clicks; });
  // click() emits its signal before it returns, so the count can be read without running an event
  // loop.
  Find<QPushButton>("Button1")->click();
  EXPECT_EQ(clicks, 1);
}

TEST_F(QtWindow, MessageBoxIsApplicationModalWithOneOkForEnterAndEscape) {
  Form& form = Create();
  form.Show();
  for (const BoxIcon icon : {BoxIcon::None, BoxIcon::Error}) {
    SCOPED_TRACE(icon == BoxIcon::None ? "none" : "error");
    bool inspected = false;
    // MessageBox blocks until the box closes, so the checks are queued beforehand and run inside
    // the box's own event loop. The captured locals outlive the call for the same reason.
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      ASSERT_NE(box, nullptr);
      // A failed ASSERT leaves only this lambda, so the flag tells the test body that the box was
      // really found.
      inspected = true;
      EXPECT_EQ(box->windowModality(), Qt::ApplicationModal);
      EXPECT_EQ(box->windowTitle(), "QEL USB Interface loader");
      EXPECT_EQ(box->text(), "Time out");
      EXPECT_EQ(box->icon(), icon == BoxIcon::None ? QMessageBox::NoIcon : QMessageBox::Critical);
      ASSERT_EQ(box->buttons().size(), 1);
      QAbstractButton* ok = box->buttons().front();
      EXPECT_EQ(ok->text(), "OK");
      EXPECT_EQ(box->defaultButton(), ok);
      EXPECT_EQ(box->escapeButton(), ok);
      EXPECT_FALSE(tk.Window()->isEnabled());
      const QPoint centre = QGuiApplication::primaryScreen()->geometry().center();
      // Allows for rounding when sizes are halved: one pixel off in both directions adds up to 2
      // and passes.
      EXPECT_LE((box->frameGeometry().center() - centre).manhattanLength(), 2);
      // Ends the box's loop; without it MessageBox would not return.
      ok->click();
    });
    tk.MessageBox("Time out", icon);
    EXPECT_TRUE(inspected);
    EXPECT_TRUE(form.Enabled());
  }
}

TEST_F(QtWindow, ScreenIsThePrimaryScreensFullSize) {
  const QRect g = QGuiApplication::primaryScreen()->geometry();
  EXPECT_EQ(tk.ScreenWidth(), g.width());
  EXPECT_EQ(tk.ScreenHeight(), g.height());
  EXPECT_GT(tk.ScreenWidth(), 0);
}

TEST_F(QtWindow, TickCountFollowsTheSteadyClock) {
  const std::uint32_t before = tk.GetTickCount();
  tk.Sleep(20);
  // Unsigned subtraction stays right when the counter wraps: from 0xFFFFFFF0 to 0x00000010 gives
  // 32.
  const std::uint32_t elapsed = tk.GetTickCount() - before;
  EXPECT_GE(elapsed, 20u);
  EXPECT_LT(elapsed, 10'000u);  // hang bound only
}

TEST(QtResources, EmbeddedPairAndIcon) {
  QtToolkit tk;
  // An optional equals a plain vector only if it holds an equal one, so a resource that is not
  // found fails here too.
  EXPECT_EQ(tk.LoadResource("Bin", "Hex"), ReadFile(QEL_FIRMWARE_DIR "/QEL.bin"));
  EXPECT_EQ(tk.LoadResource("Bin", "Chk"), ReadFile(QEL_FIRMWARE_DIR "/QEL.chk"));
  EXPECT_FALSE(tk.LoadResource("Bin", "Nope").has_value());
  // The names of an existing pair in reverse order must find nothing.
  EXPECT_FALSE(tk.LoadResource("Hex", "Bin").has_value());

  QImageReader reader(QStringLiteral(":/icons/qel-loader.ico"));
  ASSERT_TRUE(reader.canRead()) << reader.errorString().toStdString();
  ASSERT_EQ(reader.imageCount(), 9);
  // A multiset ignores the order of the images but keeps duplicates; a set would reduce three
  // images of 16 pixels to one.
  std::multiset<int> sizes;
  for (int i = 0; i < reader.imageCount(); ++i) {
    ASSERT_TRUE(reader.jumpToImage(i));
    const QImage image = reader.read();
    ASSERT_FALSE(image.isNull()) << i << reader.errorString().toStdString();
    EXPECT_EQ(image.width(), image.height());
    sizes.insert(image.width());
  }
  EXPECT_EQ(sizes, (std::multiset<int>{16, 16, 16, 32, 32, 32, 48, 48, 48}));

  tk.SetIcon(":/icons/qel-loader.ico");
  const QList<QSize> available = QApplication::windowIcon().availableSizes();
  for (const int n : {16, 32, 48}) EXPECT_TRUE(available.contains(QSize(n, n))) << n;
}

TEST(QtTrace, WritesOneJsonLinePerChangeWhenAsked) {
  // The process id keeps test runs at the same time out of each other's file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("qel-ui-trace-" + std::to_string(::getpid()) + ".jsonl");
  std::filesystem::remove(path);
  ::setenv("QEL_UI_TRACE", path.c_str(), 1);
  {
    // The inner block ends the toolkit's life before the file is read, so anything written up to
    // its destruction is counted.
    QtToolkit tk;
    tk.SetTitle(app::kApplicationTitle);
    Form& form = tk.CreateForm(app::kFormSpec, app::kControls.data(),
                               static_cast<int>(app::kControls.size()));
    tk.GetLabel("Label7").SetText("2.10");
    tk.GetLabel("Label7").SetText("2.10");  // not a change
    tk.GetButton("Button2").SetVisible(true);
    tk.GetProgressBar("ProgressBar1").SetPosition(7);
    form.Show();
    // From here a box closes by itself, so this test needs no timer to press OK.
    tk.CloseBoxesAtOnce();
    tk.MessageBox("Time \"out\"", BoxIcon::None);
    form.Destroy();
  }
  ::unsetenv("QEL_UI_TRACE");
  const std::vector<std::string> lines = TakeLines(path);
  auto count = [&](const std::string& part) { return CountHolding(lines, part); };
  for (const auto& l : lines) {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(l.rfind("{\"t_ms\":", 0), 0u) << l;
    EXPECT_EQ(l.back(), '}') << l;
  }
  EXPECT_EQ(count("\"ctl\":\"Label7\",\"text\":\"X.X\""), 1);  // the initial state
  // Two calls set this text, but the second changes nothing and must leave no line.
  EXPECT_EQ(count("\"ctl\":\"Label7\",\"text\":\"2.10\""), 1);
  EXPECT_EQ(count("\"ctl\":\"Button2\",\"visible\":true"), 1);
  EXPECT_EQ(count("\"ctl\":\"ProgressBar1\",\"position\":7"), 1);
  EXPECT_EQ(count("\"form\":\"shown\",\"left\":"), 1);
  // The quotes in the message must be escaped in the JSON: the text searched for has a backslash
  // before each of them.
  EXPECT_EQ(count("\"box\":\"Time \\\"out\\\"\",\"icon\":\"none\",\"closed_at_once\":true"), 1);
  EXPECT_EQ(count("\"box_closed\":\"Time \\\"out\\\"\""), 1);
  // Nothing above disables the form directly: this line and the next come from the one box, which
  // disables it while open and enables it again.
  EXPECT_EQ(count("\"form\":\"enabled\",\"value\":false"), 1);
  EXPECT_EQ(count("\"form\":\"enabled\",\"value\":true"), 1);
  EXPECT_EQ(count("\"form\":\"destroyed\""), 1);
}

}  // namespace
}  // namespace qel::ui

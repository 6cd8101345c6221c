// The Qt progress bar keeps every position but tells Qt only the values that change what it
// draws: what is painted must be what a QProgressBar told every value paints.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QProgressBar>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOptionProgressBar>
#include <memory>
#include <string>
#include <vector>

#include "ui/qt_toolkit.h"

namespace qel::ui {
namespace {

constexpr FormSpec kForm{.name = "Form1",
                         .caption = "progress",
                         .clientWidth = 200,
                         .clientHeight = 60,
                         .font = {},
                         .panelName = "Panel1",
                         .panel = {0, 0, 200, 60}};
// The loader's bar: 150 pixels wide.
constexpr ControlSpec kControls[] = {
    {"ProgressBar1", ControlKind::ProgressBar, {10, 20, 150, 17}, "", {}, false},
};

// Records the progress each paint of a bar hands to the style (what is drawn), and every
// value the bar is told.
class PaintLog : public QProxyStyle {
 public:
  // Draws as the named style does: the loader's bar has a style of its own.
  PaintLog(QProgressBar* bar, const QString& style) : QProxyStyle(QStyleFactory::create(style)) {
    bar->setStyle(this);
    QObject::connect(bar, &QProgressBar::valueChanged, bar, [this](int v) { told.push_back(v); });
  }
  void Clear() {
    painted.clear();
    told.clear();
  }
  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget) const override {
    if (element == CE_ProgressBar) {
      if (const auto* o = qstyleoption_cast<const QStyleOptionProgressBar*>(option)) {
        painted.push_back(o->progress);
      }
    }
    QProxyStyle::drawControl(element, option, painter, widget);
  }
  mutable std::vector<int> painted;
  std::vector<int> told;
};

class QtProgress : public ::testing::Test {
 protected:
  void SetUp() override {
    form_ = &tk_.CreateForm(kForm, kControls, 1);
    form_->Show();
    bar_ = &tk_.GetProgressBar("ProgressBar1");
    widget_ = tk_.Window()->findChild<QProgressBar*>(QStringLiteral("ProgressBar1"));
    ASSERT_NE(widget_, nullptr);
    const QString style = widget_->style()->name();
    log_ = std::make_unique<PaintLog>(widget_, style);
    // A bar of the same size and style told every value: what Qt itself would paint.
    reference_.setTextVisible(false);
    reference_.setFixedSize(widget_->size());
    reference_.show();
    refLog_ = std::make_unique<PaintLog>(&reference_, style);
  }
  void Settle() {
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
  }
  // Both bars through the same steps; the positions the toolkit reports after each.
  std::vector<int> Steps(int min, int max) {
    bar_->SetRange(min, max);
    bar_->SetVisible(true);
    bar_->SetPosition(min);
    reference_.setRange(min, max);
    reference_.setValue(min);
    Settle();
    log_->Clear();
    refLog_->Clear();
    std::vector<int> positions;
    for (int k = min; k <= max; ++k) {
      bar_->SetPosition(k);
      reference_.setValue(k);
      positions.push_back(bar_->Position());
    }
    Settle();
    return positions;
  }

  // Before the widgets: a style outlives what it draws.
  std::unique_ptr<PaintLog> log_;
  std::unique_ptr<PaintLog> refLog_;
  QtToolkit tk_;
  Form* form_ = nullptr;
  ProgressBar* bar_ = nullptr;
  QProgressBar* widget_ = nullptr;
  QProgressBar reference_;
};

// A bar that tells Qt it paints all of itself leaves whatever was on screen wherever its style
// does not draw: each pixel must be painted, at every fill and in the disabled colours too.
TEST_F(QtProgress, AnOpaqueBarPaintsEveryPixelOfItself) {
  if (!widget_->testAttribute(Qt::WA_OpaquePaintEvent)) GTEST_SKIP() << "the bar is not opaque";
  bar_->SetRange(0, 99);
  bar_->SetVisible(true);
  for (const bool enabled : {true, false}) {
    widget_->setEnabled(enabled);
    for (const int position : {0, 1, 40, 98, 99}) {
      bar_->SetPosition(position);
      Settle();
      const QColor unpainted(255, 0, 255);
      QImage image(widget_->size(), QImage::Format_ARGB32);
      image.fill(unpainted);
      widget_->render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
      int left = 0;
      for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) left += image.pixelColor(x, y) == unpainted;
      }
      EXPECT_EQ(left, 0) << "position " << position << (enabled ? "" : ", disabled");
    }
  }
}

TEST_F(QtProgress, EveryPositionIsKeptAndThePaintsAreQtsOwn) {
  const struct {
    int min, max;
  } cases[] = {
      {0, 259},   // the embedded image: more blocks than pixels
      {0, 1023},  // the 64 KiB image
      {0, 40},    // fewer blocks than pixels
      {0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.min) + ".." + std::to_string(c.max));
    const std::vector<int> positions = Steps(c.min, c.max);
    for (int k = c.min; k <= c.max; ++k) ASSERT_EQ(positions[k - c.min], k);
    ASSERT_FALSE(refLog_->painted.empty());
    EXPECT_EQ(log_->painted, refLog_->painted);
    // Told only what is painted: no value goes to Qt that changes nothing on screen.
    EXPECT_EQ(log_->told, log_->painted);
    EXPECT_EQ(log_->painted.back(), c.max);
  }
}

TEST_F(QtProgress, APaintForAnotherReasonDrawsThePositionAsItIs) {
  Steps(0, 259);
  // Just past a painted value: kept, not yet told.
  bar_->SetPosition(0);
  Settle();
  bar_->SetPosition(1);
  ASSERT_EQ(bar_->Position(), 1);
  ASSERT_EQ(widget_->value(), 0);
  log_->Clear();
  widget_->repaint();  // as an expose or a disabled window would
  Settle();
  ASSERT_FALSE(log_->painted.empty());
  EXPECT_EQ(log_->painted.front(), 1);
  EXPECT_EQ(widget_->value(), 1);
}

TEST_F(QtProgress, ANewRangeTellsQtThePositionKept) {
  Steps(0, 259);
  bar_->SetPosition(100);
  bar_->SetRange(0, 40);  // pulls the position in
  EXPECT_EQ(bar_->Position(), 40);
  EXPECT_EQ(widget_->value(), 40);
  bar_->SetRange(0, 1000);  // keeps it
  EXPECT_EQ(bar_->Position(), 40);
  EXPECT_EQ(widget_->value(), 40);
}

}  // namespace
}  // namespace qel::ui

#include "qt_progress_bar.h"

#include <QEvent>
#include <QStyle>
#include <QStyleOptionProgressBar>
#include <cstdlib>

namespace qel::ui {

QtProgressBar::QtProgressBar(ChangeSink& sink, const ControlSpec& design, QProgressBar* w)
    : BarControl(sink, design), w_(w) {
  w_->setTextVisible(false);
  w_->setRange(Min(), Max());
  w_->setValue(Position());
  w_->installEventFilter(this);
}

void QtProgressBar::ShowRange(int min, int max, int position) {
  w_->setRange(min, max);
  // Told again: Qt resets a bar whose value falls outside the new range to empty.
  w_->setValue(position);
}

void QtProgressBar::ShowPosition(int position) {
  if (!Draws(position)) return;
  w_->setValue(position);
  // Should Qt's own rule ever differ from this one, what this one says is drawn still is.
  if (lastPainted_ != position && w_->isVisible()) w_->update();
}

// At either end, when the text shows the value, while the bar is not on screen (no paint, so
// telling costs nothing drawn), or when the move since the last painted value exceeds one chunk.
bool QtProgressBar::Draws(int position) {
  const int min = Min();
  const int max = Max();
  if (position == min || position == max || lastPainted_ < min || lastPainted_ > max ||
      w_->isTextVisible() || !w_->isVisible()) {
    return true;
  }
  if (w_->size() != measuredFor_) Measure();
  const auto moved = std::abs(qint64{position} - lastPainted_);
  return moved * grooveLength_ > qint64{chunk_} * (qint64{max} - min);
}

void QtProgressBar::Measure() {
  QStyleOptionProgressBar opt;
  opt.initFrom(w_);
  opt.minimum = Min();
  opt.maximum = Max();
  opt.progress = w_->value();
  chunk_ = w_->style()->pixelMetric(QStyle::PM_ProgressBarChunkWidth, &opt, w_);
  const QRect groove = w_->style()->subElementRect(QStyle::SE_ProgressBarGroove, &opt, w_);
  grooveLength_ = w_->orientation() == Qt::Horizontal ? groove.width() : groove.height();
  measuredFor_ = w_->size();
}

bool QtProgressBar::eventFilter(QObject*, QEvent* event) {
  if (event->type() == QEvent::Paint && w_->value() != Position()) {
    // Told without the repaint setValue might start inside this paint; the update that
    // re-enabling schedules repaints nothing new.
    w_->setUpdatesEnabled(false);
    w_->setValue(Position());
    w_->setUpdatesEnabled(true);
  }
  if (event->type() == QEvent::Paint) lastPainted_ = Position();
  return false;
}

}  // namespace qel::ui

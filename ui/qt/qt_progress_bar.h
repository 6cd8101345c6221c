// The Qt window's progress bar. Every position is kept, but Qt is told only the ones that change
// what the bar draws: a QProgressBar repaints (synchronously) only when its value has moved by
// more than one chunk of the style's groove since the last paint, or reached an end, and each
// value it is told costs a style query even when nothing is painted. The same rule is applied
// here from the style's figures, read once per size, so Qt sees exactly the values it would
// have painted.
#pragma once

#include <QObject>
#include <QProgressBar>
#include <QSize>

#include "ui/core.h"

namespace qel::ui {

class QtProgressBar final : public BarControl, private QObject {
 public:
  QtProgressBar(ChangeSink& sink, const ControlSpec& design, QProgressBar* w);

 private:
  void ShowRange(int min, int max, int position) override;
  void ShowPosition(int position) override;
  void ShowVisible(bool visible) override { w_->setVisible(visible); }
  // Whether Qt, told this value, would paint.
  bool Draws(int position);
  void Measure();
  // A paint for another reason (exposed, enabled, shown) draws the position as it is.
  bool eventFilter(QObject*, QEvent* event) override;

  QProgressBar* w_;
  int lastPainted_ = -1;  // below the range: not painted yet
  QSize measuredFor_;     // the size the figures below were read for
  int chunk_ = 1;
  qint64 grooveLength_ = 1;
};

}  // namespace qel::ui

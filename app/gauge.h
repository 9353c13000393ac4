#pragma once

#include <QColor>
#include <QWidget>

// A horizontal progress gauge: a bar in the fore colour over a white face, the
// percentage done centred on it. Keeps min <= progress <= max: moving a bound
// past the progress drags the progress along.
class Gauge : public QWidget {
  Q_OBJECT

 public:
  explicit Gauge(QWidget* parent = nullptr);

  int minValue() const { return min_; }
  int maxValue() const { return max_; }
  int progress() const { return progress_; }
  void setMinValue(int value);
  void setMaxValue(int value);
  // Clamped into [minValue, maxValue].
  void setProgress(int value);

  // (progress - min) * 100 / (max - min), truncated; 0 when max == min.
  int percentDone() const;

  QColor foreColor() const { return foreColor_; }
  void setForeColor(const QColor& color);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int min_ = 0;
  int max_ = 100;
  int progress_ = 0;
  QColor foreColor_ = Qt::black;
};

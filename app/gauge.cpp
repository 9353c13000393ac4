#include "app/gauge.h"

#include <QPainter>
#include <algorithm>
#include <cstdint>

Gauge::Gauge(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_OpaquePaintEvent); }

void Gauge::setMinValue(int value) {
  min_ = value;
  max_ = std::max(max_, min_);
  progress_ = std::clamp(progress_, min_, max_);
  update();
}

void Gauge::setMaxValue(int value) {
  max_ = value;
  min_ = std::min(min_, max_);
  progress_ = std::clamp(progress_, min_, max_);
  update();
}

void Gauge::setProgress(int value) {
  progress_ = std::clamp(value, min_, max_);
  update();
}

int Gauge::percentDone() const {
  if (max_ == min_) return 0;
  // 64 bits: a large table times 100 would overflow an int.
  return static_cast<int>(std::int64_t{progress_ - min_} * 100 / (std::int64_t{max_} - min_));
}

void Gauge::setForeColor(const QColor& color) {
  foreColor_ = color;
  update();
}

void Gauge::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QRect face = rect().adjusted(1, 1, -1, -1);
  const QColor back = Qt::white;

  p.setPen(palette().color(QPalette::Dark));
  p.setBrush(Qt::NoBrush);
  p.drawRect(rect().adjusted(0, 0, -1, -1));

  const double share = max_ == min_ ? 0.0 : double(progress_ - min_) / (double(max_) - min_);
  QRect done = face;
  done.setWidth(static_cast<int>(face.width() * share));
  QRect rest = face;
  rest.setLeft(done.right() + 1);
  p.fillRect(done, foreColor_);
  p.fillRect(rest, back);

  // The text changes colour where the bar passes under it, as on a classic gauge.
  const QString text = QString::number(percentDone()) + QLatin1Char('%');
  p.setFont(font());
  p.setClipRect(rest);
  p.setPen(foreColor_);
  p.drawText(face, Qt::AlignCenter, text);
  p.setClipRect(done);
  p.setPen(back);
  p.drawText(face, Qt::AlignCenter, text);
}

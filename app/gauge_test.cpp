#include "app/gauge.h"

#include <gtest/gtest.h>

#include <QImage>
#include <string>
#include <vector>

#include "app/test_helpers.h"

namespace {

// A step on the gauge: which setter, with what value.
struct Step {
  char what;  // 'n' min, 'x' max, 'p' progress
  int value;
};

void apply(Gauge& g, const Step& s) {
  switch (s.what) {
    case 'n': g.setMinValue(s.value); break;
    case 'x': g.setMaxValue(s.value); break;
    case 'p': g.setProgress(s.value); break;
  }
}

TEST(Gauge, StartsAtZeroOfHundred) {
  app_testing::testApp();
  Gauge g;
  EXPECT_EQ(g.minValue(), 0);
  EXPECT_EQ(g.maxValue(), 100);
  EXPECT_EQ(g.progress(), 0);
  EXPECT_EQ(g.percentDone(), 0);
}

TEST(Gauge, KeepsProgressWithinBoundsAndTruncatesPercent) {
  app_testing::testApp();
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int min, max, progress, percent;
  };
  const Case cases[] = {
      {"a run of 250 at the 7th", {{'x', 250}, {'n', 0}, {'p', 7}}, 0, 250, 7, 2},
      {"last product", {{'x', 250}, {'p', 250}}, 0, 250, 250, 100},
      {"one of three truncates", {{'x', 3}, {'p', 1}}, 0, 3, 1, 33},
      {"two of three truncates", {{'x', 3}, {'p', 2}}, 0, 3, 2, 66},
      {"single product", {{'x', 1}, {'p', 1}}, 0, 1, 1, 100},
      {"empty table", {{'x', 0}, {'n', 0}}, 0, 0, 0, 0},
      {"new max below old progress cuts it", {{'x', 500}, {'p', 400}, {'x', 10}}, 0, 10, 10, 100},
      {"progress past max is clamped", {{'x', 10}, {'p', 11}}, 0, 10, 10, 100},
      {"progress below min is clamped", {{'n', 5}, {'p', 2}}, 5, 100, 5, 0},
      {"min above progress drags it up", {{'p', 3}, {'n', 50}}, 50, 100, 50, 0},
      {"offset range", {{'n', 10}, {'x', 20}, {'p', 15}}, 10, 20, 15, 50},
      {"large table does not overflow", {{'x', 2000000000}, {'p', 1999999999}}, 0, 2000000000, 1999999999, 99},
  };
  for (const Case& c : cases) {
    Gauge g;
    for (const Step& s : c.steps) apply(g, s);
    EXPECT_EQ(g.minValue(), c.min) << c.name;
    EXPECT_EQ(g.maxValue(), c.max) << c.name;
    EXPECT_EQ(g.progress(), c.progress) << c.name;
    EXPECT_EQ(g.percentDone(), c.percent) << c.name;
  }
}

TEST(Gauge, PaintsTheDoneShareInItsForeColour) {
  app_testing::testApp();
  Gauge g;
  g.resize(200, 21);
  g.setForeColor(QColor(0, 0, 128));
  g.setMaxValue(4);
  g.setProgress(1);  // a quarter: the bar ends near x = 50
  QImage img = g.grab().toImage();
  const double dpr = img.devicePixelRatio();
  auto at = [&](int x, int y) { return img.pixelColor(int(x * dpr), int(y * dpr)); };
  EXPECT_EQ(at(10, 3), QColor(0, 0, 128));
  EXPECT_EQ(at(45, 3), QColor(0, 0, 128));
  EXPECT_EQ(at(60, 3), QColor(Qt::white));
  EXPECT_EQ(at(190, 18), QColor(Qt::white));

  // The text "25%" sits in the middle: some navy pixels there on white.
  int navy = 0;
  for (int x = 80; x < 120; ++x)
    for (int y = 3; y < 18; ++y) navy += at(x, y) == QColor(0, 0, 128);
  EXPECT_GT(navy, 5);
}

TEST(Gauge, EmptyRangeShowsNoBar) {
  app_testing::testApp();
  Gauge g;
  g.resize(100, 21);
  g.setMaxValue(0);
  const QImage img = g.grab().toImage();
  EXPECT_EQ(img.pixelColor(3, 3), QColor(Qt::white));
}

}  // namespace

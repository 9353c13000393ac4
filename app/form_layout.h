#pragma once

// The window's layout in pixels at 96 dpi, the same for the Qt and the Win32
// window: the further branches' boxes two a row beside and below JUAZEIRO,
// the summary below them; the window grows only when the summary would not
// fit.

#include <algorithm>
#include <cstddef>
#include <vector>

struct FormRect {
  int x, y, w, h;
};

struct FormLayout {
  std::vector<FormRect> boxes;  // the further branches', in the file's order
  FormRect summary;
  int statusTop;  // the status line's, docked above the gauge
  int height;     // the client area's (width 589)
};

inline FormLayout formLayout(std::size_t furtherBranches) {
  constexpr int kWidth = 589, kHeight = 202;
  FormLayout l;
  int rows = 1;
  for (std::size_t n = 1; n <= furtherBranches; ++n) {
    const int i = static_cast<int>(n);
    l.boxes.push_back({351 + (i % 2) * 109, 12 + (i / 2) * 22, 97, 17});
    rows = i / 2 + 1;
  }
  const int summaryTop = std::max(44, 12 + rows * 22 + 8);
  // Room for every branch's line, wrapped once.
  const int summaryNeeds = std::max(60, 28 * static_cast<int>(furtherBranches + 1));
  const int grow = std::max(0, summaryTop + summaryNeeds - 160);
  l.summary = {11, summaryTop, kWidth - 22, 160 + grow - summaryTop};
  l.statusTop = 168 + grow;
  l.height = kHeight + grow;
  return l;
}

// Pixel rectangles, as every layout area is given.
#pragma once

#include <cstdint>

// Integer pixel rectangle: minimum corner inclusive, maximum corner exclusive.
struct Point {
  int64_t X = 0;
  int64_t Y = 0;
};
struct Rectangle {
  Point Min;
  Point Max;
  int64_t Dx() const { return Max.X - Min.X; }
  int64_t Dy() const { return Max.Y - Min.Y; }
  bool Empty() const { return Min.X >= Max.X || Min.Y >= Max.Y; }
  bool operator==(const Rectangle& o) const {
    return Min.X == o.Min.X && Min.Y == o.Min.Y && Max.X == o.Max.X && Max.Y == o.Max.Y;
  }
};
inline Rectangle Rect(int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
  return Rectangle{{x0, y0}, {x1, y1}};
}

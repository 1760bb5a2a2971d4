// The bubble's outline: corners of their own radii, clamped to the bubble's size, with normals
// that point out of it (the smooth edge is drawn along them).
#include "screens/Chat/bubble_shape.h"

#include <gtest/gtest.h>

#include <cmath>

namespace brindamel {
namespace {

TEST(BubbleShape, OutlineStaysInsideWithOutwardNormals) {
  const struct {
    const char* name;
    QSizeF size;
    qreal radii[4];
    qreal largestRadius;  // after clamping
  } cases[] = {
      {"run corners", {200, 60}, {16, 6, 4, 16}, 16},
      {"short bubble clamps its radii", {120, 10}, {16, 16, 16, 16}, 5},
      {"square corners", {50, 50}, {0, 0, 0, 0}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<BubbleShape::OutlinePoint> points = BubbleShape::outline(c.size, c.radii);
    ASSERT_GE(points.size(), 4u);
    qreal left = 1e9, right = -1e9, top = 1e9, bottom = -1e9;
    const QPointF middle(c.size.width() / 2, c.size.height() / 2);
    for (const BubbleShape::OutlinePoint& p : points) {
      left = std::min(left, p.at.x());
      right = std::max(right, p.at.x());
      top = std::min(top, p.at.y());
      bottom = std::max(bottom, p.at.y());
      // Outward: a step along the normal leaves the middle further behind.
      const QPointF out = p.at + p.normal - middle;
      const QPointF in = p.at - middle;
      EXPECT_GT(std::hypot(out.x(), out.y()), std::hypot(in.x(), in.y()));
    }
    EXPECT_NEAR(left, 0, 1e-9);
    EXPECT_NEAR(top, 0, 1e-9);
    EXPECT_NEAR(right, c.size.width(), 1e-9);
    EXPECT_NEAR(bottom, c.size.height(), 1e-9);
    // The top-left corner is cut by its radius: no point nearer the corner than the arc.
    for (const BubbleShape::OutlinePoint& p : points) {
      const qreal r = c.largestRadius == 0 ? 0 : std::min(c.radii[0], c.largestRadius);
      const QPointF fromCentre = p.at - QPointF(r, r);
      if (p.at.x() < r && p.at.y() < r) {
        EXPECT_NEAR(std::hypot(fromCentre.x(), fromCentre.y()), r, 1e-6);
      }
    }
  }
}

}  // namespace
}  // namespace brindamel

/*
 * Draws a rounded rectangle as a single triangle mesh in the scene graph. Setters and size changes
 * call update(), after which Qt calls updatePaintNode on the render thread while the GUI thread
 * waits, so the members can be read there without a lock. That method takes the points and normals
 * from outline(), repeats them as rings shifted along the normals, joins neighbouring rings with
 * triangles and fills the middle with a fan. The node is kept between frames and its geometry
 * rewritten on each call.
 */
#include "screens/Chat/bubble_shape.h"

#include <QSGGeometryNode>
#include <QSGVertexColorMaterial>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace brindamel {

namespace {

// The fringe that smooths the edge: half a pixel each side of the outline.
constexpr qreal kFringe = 0.5;

// One ring of the mesh: the outline shifted by offset, outwards when positive and inwards when
// negative.
struct Level {
  qreal offset;  // along the outward normal
  QColor color;
};

void setVertex(QSGGeometry::ColoredPoint2D& vertex, QPointF at, const QColor& color, qreal alpha) {
  // The material blends premultiplied colours.
  const qreal a = color.alphaF() * alpha;
  const auto byte = [](qreal v) { return static_cast<uchar>(std::clamp(std::lround(v * 255), 0L, 255L)); };
  vertex.set(static_cast<float>(at.x()), static_cast<float>(at.y()), byte(color.redF() * a),
             byte(color.greenF() * a), byte(color.blueF() * a), byte(a));
}

}  // namespace

// Without this flag Qt would not call updatePaintNode.
BubbleShape::BubbleShape(QQuickItem* parent) : QQuickItem(parent) { setFlag(ItemHasContents, true); }

void BubbleShape::setColor(const QColor& color) {
  if (color == _color) return;
  _color = color;
  _changed();
}

void BubbleShape::setBorderColor(const QColor& color) {
  if (color == _borderColor) return;
  _borderColor = color;
  _changed();
}

void BubbleShape::setBorderWidth(qreal width) {
  if (width == _borderWidth) return;
  _borderWidth = width;
  _changed();
}

void BubbleShape::_setRadius(int corner, qreal radius) {
  if (radius == _radii[corner]) return;
  _radii[corner] = radius;
  _changed();
}

void BubbleShape::_changed() {
  Q_EMIT shapeChanged();
  update();
}

void BubbleShape::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
  QQuickItem::geometryChange(newGeometry, oldGeometry);
  // A mere move needs no new mesh, because the vertices are in the item's own coordinates.
  if (newGeometry.size() != oldGeometry.size()) update();
}

std::vector<BubbleShape::OutlinePoint> BubbleShape::outline(const QSizeF& size, const qreal radii[4]) {
  const qreal w = size.width();
  const qreal h = size.height();
  // Half the shorter side is the largest radius at which neighbouring arcs do not overlap: in 100
  // by 40, a radius of 30 becomes 20.
  const qreal most = std::min(w, h) / 2;
  // Corners clockwise on screen (y grows downwards): each corner's centre, the direction of its
  // corner point from there and the angle its arc starts at.
  struct Corner {
    qreal radius;
    QPointF corner;
    QPointF inward;
    qreal startAngle;
  };
  const Corner corners[4] = {
      {radii[0], {0, 0}, {1, 1}, std::numbers::pi},
      {radii[1], {w, 0}, {-1, 1}, 1.5 * std::numbers::pi},
      {radii[2], {w, h}, {-1, -1}, 0},
      {radii[3], {0, h}, {1, -1}, 0.5 * std::numbers::pi},
  };
  std::vector<OutlinePoint> points;
  for (const Corner& c : corners) {
    const qreal r = std::clamp(c.radius, 0.0, most);
    if (r < 0.5) {
      // A square corner: its normal is the diagonal, so that an offset moves both edges alike.
      points.push_back({c.corner, -c.inward});
      continue;
    }
    const QPointF centre = c.corner + c.inward * r;
    // Short enough segments that the arc looks round at this radius.
    const int segments = std::clamp(static_cast<int>(std::ceil(r / 1.5)), 2, 24);
    for (int s = 0; s <= segments; ++s) {
      // With y growing downwards a rising angle turns clockwise on screen: the top-left arc starts
      // at pi, pointing left, and ends at 1.5 pi, pointing up. Both ends are included, so radius
      // 16 gives 11 segments and 12 points.
      const qreal angle = c.startAngle + (std::numbers::pi / 2) * s / segments;
      const QPointF normal(std::cos(angle), std::sin(angle));
      points.push_back({centre + normal * r, normal});
    }
  }
  return points;
}

QSGNode* BubbleShape::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
  // Returning null after deleting the node leaves the item without one; a later call then gets
  // null as old and builds it anew.
  if (width() <= 0 || height() <= 0 || (_color.alpha() == 0 && _borderWidth <= 0)) {
    delete old;
    return nullptr;
  }
  auto* node = static_cast<QSGGeometryNode*>(old);
  if (!node) {
    node = new QSGGeometryNode;
    auto* geometry = new QSGGeometry(QSGGeometry::defaultAttributes_ColoredPoint2D(), 0, 0,
                                     QSGGeometry::UnsignedShortType);
    geometry->setDrawingMode(QSGGeometry::DrawTriangles);
    node->setGeometry(geometry);
    node->setMaterial(new QSGVertexColorMaterial);
    // Deleting the node frees its geometry and material too.
    node->setFlags(QSGNode::OwnsGeometry | QSGNode::OwnsMaterial);
  }

  const std::vector<OutlinePoint> points = outline(size(), _radii);
  const int n = static_cast<int>(points.size());
  // Rings from the outside in; the last one's colour fills the middle.
  std::vector<Level> levels;
  const bool bordered = _borderWidth > 0 && _borderColor.alpha() > 0;
  if (bordered) {
    // At least one pixel, so that the rings do not cross: width 2 gives offsets 0.5, -0.5, -1.5
    // and -2.5, while width 0.4 counts as 1 and gives 0.5, -0.5, -0.5 and -1.5.
    const qreal border = std::max<qreal>(_borderWidth, 2 * kFringe);
    levels = {{kFringe, _borderColor},
              {-kFringe, _borderColor},
              {-(border - kFringe), _borderColor},
              {-(border + kFringe), _color}};
  } else {
    levels = {{kFringe, _color}, {-kFringe, _color}};
  }
  const int ringCount = static_cast<int>(levels.size());
  // Four default corners of radius 16 make n = 48: without a border that is 2 * 48 + 1 = 97
  // vertices and 48 * 6 + 48 * 3 = 432 indices. The most is 25 points a corner and four rings, 401
  // vertices, which fits 16-bit indices.
  const int vertexCount = ringCount * n + 1;
  const int indexCount = (ringCount - 1) * n * 6 + n * 3;

  QSGGeometry* geometry = node->geometry();
  geometry->allocate(vertexCount, indexCount);
  // Fetched after allocate, which may replace the buffers.
  QSGGeometry::ColoredPoint2D* vertices = geometry->vertexDataAsColoredPoint2D();
  quint16* indices = geometry->indexDataAsUShort();
  for (int l = 0; l < ringCount; ++l) {
    // The outermost ring fades to nothing: that is the smooth edge.
    const qreal alpha = l == 0 ? 0 : 1;
    for (int i = 0; i < n; ++i) {
      setVertex(vertices[l * n + i], points[static_cast<size_t>(i)].at +
                                         points[static_cast<size_t>(i)].normal * levels[static_cast<size_t>(l)].offset,
                levels[static_cast<size_t>(l)].color, alpha);
    }
  }
  const int centre = ringCount * n;
  setVertex(vertices[centre], QPointF(width() / 2, height() / 2), levels.back().color, 1);

  int k = 0;
  for (int l = 0; l + 1 < ringCount; ++l) {
    for (int i = 0; i < n; ++i) {
      // Wraps round, so that the last point joins the first and closes the ring.
      const int j = (i + 1) % n;
      const auto outerI = static_cast<quint16>(l * n + i);
      const auto outerJ = static_cast<quint16>(l * n + j);
      const auto innerI = static_cast<quint16>((l + 1) * n + i);
      const auto innerJ = static_cast<quint16>((l + 1) * n + j);
      // Two triangles fill the four-sided gap between the rings, sharing the edge from outerJ to
      // innerI.
      indices[k++] = outerI;
      indices[k++] = outerJ;
      indices[k++] = innerI;
      indices[k++] = innerI;
      indices[k++] = outerJ;
      indices[k++] = innerJ;
    }
  }
  // The fan can start from one centre point because the outline is convex.
  const int innermost = (ringCount - 1) * n;
  for (int i = 0; i < n; ++i) {
    indices[k++] = static_cast<quint16>(innermost + i);
    indices[k++] = static_cast<quint16>(innermost + (i + 1) % n);
    indices[k++] = static_cast<quint16>(centre);
  }
  // The scene graph does not notice writes to the buffers by itself; without this the old mesh
  // could stay on screen.
  node->markDirty(QSGNode::DirtyGeometry | QSGNode::DirtyMaterial);
  return node;
}

}  // namespace brindamel

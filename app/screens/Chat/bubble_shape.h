// BubbleShape: a rectangle whose four corners have their own radii (a message bubble's run
// corners), with an optional border. Drawn as one vertex-coloured triangle mesh with a half-pixel
// fringe for its smooth edge, so a list of bubbles batches into a few draw calls and needs no
// offscreen layer or multisampling.
#pragma once

#include <QColor>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

namespace brindamel {

class BubbleShape : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY shapeChanged)
  Q_PROPERTY(QColor borderColor READ borderColor WRITE setBorderColor NOTIFY shapeChanged)
  Q_PROPERTY(qreal borderWidth READ borderWidth WRITE setBorderWidth NOTIFY shapeChanged)
  Q_PROPERTY(qreal topLeft READ topLeft WRITE setTopLeft NOTIFY shapeChanged)
  Q_PROPERTY(qreal topRight READ topRight WRITE setTopRight NOTIFY shapeChanged)
  Q_PROPERTY(qreal bottomLeft READ bottomLeft WRITE setBottomLeft NOTIFY shapeChanged)
  Q_PROPERTY(qreal bottomRight READ bottomRight WRITE setBottomRight NOTIFY shapeChanged)

 public:
  explicit BubbleShape(QQuickItem* parent = nullptr);

  QColor color() const { return _color; }
  void setColor(const QColor& color);
  QColor borderColor() const { return _borderColor; }
  void setBorderColor(const QColor& color);
  qreal borderWidth() const { return _borderWidth; }
  void setBorderWidth(qreal width);
  qreal topLeft() const { return _radii[0]; }
  void setTopLeft(qreal radius) { _setRadius(0, radius); }
  qreal topRight() const { return _radii[1]; }
  void setTopRight(qreal radius) { _setRadius(1, radius); }
  qreal bottomRight() const { return _radii[2]; }
  void setBottomRight(qreal radius) { _setRadius(2, radius); }
  qreal bottomLeft() const { return _radii[3]; }
  void setBottomLeft(qreal radius) { _setRadius(3, radius); }

  // The outline, clockwise from the top-left corner's arc, each point with its outward normal:
  // what the mesh is built from, apart for testing.
  struct OutlinePoint {
    QPointF at;
    QPointF normal;
  };
  static std::vector<OutlinePoint> outline(const QSizeF& size, const qreal radii[4]);

 Q_SIGNALS:
  void shapeChanged();

 protected:
  QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) override;
  void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

 private:
  void _setRadius(int corner, qreal radius);
  void _changed();

  QColor _color = QColor(0x23, 0x23, 0x23);
  QColor _borderColor = Qt::transparent;
  qreal _borderWidth = 0;
  qreal _radii[4] = {16, 16, 16, 16};  // top-left, top-right, bottom-right, bottom-left
};

}  // namespace brindamel

// QrCode: a QR code symbol of a text (pairing offers, contact links), drawn square in dark
// modules on a light ground with a quiet zone, as scanners need.
#pragma once

#include <QColor>
#include <QQuickPaintedItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <vector>

namespace brindamel {

// The modules of one symbol, row by row; true is dark.
struct QrMatrix {
  int size = 0;
  std::vector<bool> modules;
  bool dark(int x, int y) const { return modules[static_cast<size_t>(y) * size + x]; }
};

class QrCode : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
  Q_PROPERTY(QColor backgroundColor READ backgroundColor WRITE setBackgroundColor NOTIFY colorChanged)
  Q_PROPERTY(bool valid READ valid NOTIFY textChanged)
  Q_PROPERTY(int moduleCount READ moduleCount NOTIFY textChanged)

 public:
  // Modules of light ground around the symbol.
  static constexpr int kQuietZone = 4;

  explicit QrCode(QQuickItem* parent = nullptr);

  // The symbol of the text's UTF-8 bytes at error correction level M, in the smallest version
  // that holds them; none for an empty text or one too long for any version.
  static std::optional<QrMatrix> encode(const QString& text);

  QString text() const { return _text; }
  void setText(const QString& text);
  QColor color() const { return _color; }
  void setColor(const QColor& color);
  QColor backgroundColor() const { return _background; }
  void setBackgroundColor(const QColor& color);
  bool valid() const { return _matrix.has_value(); }
  int moduleCount() const { return _matrix ? _matrix->size : 0; }

  void paint(QPainter* painter) override;

 signals:
  void textChanged();
  void colorChanged();

 private:
  QString _text;
  QColor _color = Qt::black;
  QColor _background = Qt::white;
  std::optional<QrMatrix> _matrix;
};

}  // namespace brindamel

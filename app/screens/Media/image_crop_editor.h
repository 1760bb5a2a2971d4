// ImageCropEditor: the work behind the crop editor of the crop and compose screens. It prepares a
// picture for editing and cuts the chosen rectangle out of it. The cut stays lossless (PNG) so
// that a picture is compressed only once, when it is finished. All decoding runs off the UI
// thread; pictures reach the screen through the avatar image provider.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QRectF>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace brindamel {

class ImageCropEditor : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)

 public:
  using QObject::QObject;

  bool busy() const { return _busy; }

  // Upright and fitted for editing; normalized() gives the JPEG, or null when the bytes hold no
  // image.
  Q_INVOKABLE void normalize(const QByteArray& bytes);
  // Cuts `area` (fractions of the picture's width and height) out of `image`. A `ratio` above 0
  // (width to height) is kept exact in pixels. cropped() gives the PNG, or failed() when nothing
  // could be cut. Ignored while a cut is running.
  Q_INVOKABLE void crop(const QByteArray& image, const QRectF& area, double ratio);

  // The same cut on the calling thread; nullopt when the picture does not decode or the area
  // lies outside it.
  static std::optional<QByteArray> cropNow(const QByteArray& image, const QRectF& area, std::optional<double> ratio);

  // The address under which the avatar image provider draws `bytes`; empty for no bytes.
  Q_INVOKABLE static QUrl pictureUrl(const QByteArray& bytes);
  Q_INVOKABLE static QString toBase64(const QByteArray& bytes);
  // Empty when the text is not base64.
  Q_INVOKABLE static QByteArray fromBase64(const QString& text);

 signals:
  void busyChanged();
  void normalized(const QVariant& image);
  void cropped(const QByteArray& png);
  void failed();

 private:
  void _setBusy(bool busy);

  bool _busy = false;
};

}  // namespace brindamel

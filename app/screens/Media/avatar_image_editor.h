// AvatarImageEditor: the avatar path's file step and its base64 face. It opens a picked file for
// editing, turns it, and cuts the chosen square out of it as the finished avatar, with the crop
// editor's own cut (ImageCropEditor). Pictures travel to QML as base64; all decoding runs off the
// UI thread.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace brindamel {

class AvatarImageEditor : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)

 public:
  using QObject::QObject;

  bool busy() const { return _busy; }

  // Lets the user choose a picture in the open dialog over the window of `context`, offering the
  // files that `nameFilters` name, then opens it as open() does; pickCancelled() when none was
  // chosen or the dialog failed.
  Q_INVOKABLE void pick(QObject* context, const QStringList& nameFilters);
  // Reads the file and makes it upright and fitted for editing; opened() gives the picture, or
  // an empty text when the file holds no image. A file that cannot be read gives openFailed()
  // with the reason instead.
  Q_INVOKABLE void open(const QUrl& file);
  // rotated() gives the picture turned 90° clockwise, or an empty text when that failed.
  Q_INVOKABLE void rotate(const QString& base64Image);
  // Cuts `area` (in fractions of the picture's width and height) out of the picture and finishes
  // it as an avatar; cropped() gives the result, or an empty text when no image came out.
  Q_INVOKABLE void crop(const QString& base64Image, const QRectF& area);

  // The same steps on the calling thread.
  static std::optional<QByteArray> openNow(const QString& path);
  static std::optional<QByteArray> cropNow(const QByteArray& bytes, const QRectF& area);

 signals:
  void busyChanged();
  void pickCancelled();
  void opened(const QString& base64Image);
  void openFailed(const QString& error);
  void rotated(const QString& base64Image);
  void cropped(const QString& base64Image);

 private:
  template <typename Work, typename Done>
  void _run(Work work, Done done);

  bool _busy = false;
};

}  // namespace brindamel

// ImageCropScreenState: what the image crop and compose screen decides. One picture is edited in
// one of two purposes: a chat image (preview, optional crop with a choice of ratios, rotation,
// undo, caption, view-once, send) or an avatar (a square crop confirmed with one button). The
// screen draws this state; the crop editor reports to it and crops when it asks.
#pragma once

#include "utils/image_pipeline.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <array>
#include <optional>

namespace brindamel {

// One choice of the crop editor's aspect ratio: width to height, or none for a free rectangle.
struct ImageCropRatio {
  const char* label;
  std::optional<double> value;
};

// "Livre", "1:1", "4:3", "3:4", "16:9", "9:16", in the order the chips show them.
const std::array<ImageCropRatio, 6>& imageCropRatios();

class ImageCropScreenState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // Set once, before the screen is shown.
  Q_PROPERTY(Purpose purpose READ purpose WRITE setPurpose NOTIFY changed)
  Q_PROPERTY(QByteArray imageBytes READ originalImage WRITE setImageBytes NOTIFY imageChanged)
  Q_PROPERTY(QString initialCaption READ initialCaption WRITE setInitialCaption NOTIFY changed)

  Q_PROPERTY(QString caption READ caption WRITE setCaption NOTIFY captionChanged)
  Q_PROPERTY(QByteArray image READ image NOTIFY imageChanged)
  Q_PROPERTY(QUrl imageUrl READ imageUrl NOTIFY imageChanged)
  Q_PROPERTY(bool edited READ edited NOTIFY changed)
  Q_PROPERTY(bool viewOnce READ viewOnce NOTIFY changed)
  Q_PROPERTY(bool isCropping READ isCropping NOTIFY changed)
  Q_PROPERTY(int cropVersion READ cropVersion NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(bool cropReady READ cropReady NOTIFY changed)
  Q_PROPERTY(int ratioIndex READ ratioIndex NOTIFY changed)
  Q_PROPERTY(QStringList ratioLabels READ ratioLabels CONSTANT)
  // The editor's ratio: 1 for an avatar, else the selected one; 0 means free.
  Q_PROPERTY(double cropRatio READ cropRatio NOTIFY changed)
  Q_PROPERTY(bool closed READ closed NOTIFY changed)

  // What the screen shows.
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString closeTooltip READ closeTooltip NOTIFY changed)
  Q_PROPERTY(QString primaryLabel READ primaryLabel NOTIFY changed)
  Q_PROPERTY(bool showUndo READ showUndo NOTIFY changed)
  Q_PROPERTY(bool showCropButton READ showCropButton NOTIFY changed)
  Q_PROPERTY(bool showRatioChips READ showRatioChips NOTIFY changed)
  Q_PROPERTY(bool showCaptionBar READ showCaptionBar NOTIFY changed)
  Q_PROPERTY(bool primaryEnabled READ primaryEnabled NOTIFY changed)

 public:
  enum Purpose { Avatar, Chat };
  Q_ENUM(Purpose)

  using QObject::QObject;

  Purpose purpose() const { return _purpose; }
  void setPurpose(Purpose purpose);
  const QByteArray& originalImage() const { return _originalImage; }
  // The picture as it arrives (already prepared for editing); it is also what undo returns to.
  void setImageBytes(const QByteArray& bytes);
  QString initialCaption() const { return _initialCaption; }
  void setInitialCaption(const QString& caption);

  QString caption() const { return _caption; }
  void setCaption(const QString& caption);
  const QByteArray& image() const { return _image; }
  QUrl imageUrl() const { return _imageUrl; }
  bool edited() const { return _edited; }
  bool viewOnce() const { return _viewOnce; }
  bool isCropping() const { return _isCropping; }
  int cropVersion() const { return _cropVersion; }
  bool busy() const { return _busy; }
  bool cropReady() const { return _cropReady; }
  int ratioIndex() const { return _ratioIndex; }
  QStringList ratioLabels() const;
  double cropRatio() const;
  bool closed() const { return _closed; }

  QString title() const;
  QString closeTooltip() const;
  QString primaryLabel() const;
  bool showUndo() const { return chat() && !_isCropping && _edited; }
  bool showCropButton() const { return chat() && !_isCropping; }
  bool showRatioChips() const { return chat() && _isCropping; }
  bool showCaptionBar() const { return chat() && !_isCropping; }
  bool primaryEnabled() const { return !_busy && (!_isCropping || _cropReady); }

  // Each of these ignores the call while busy.
  Q_INVOKABLE void enterCropMode();
  Q_INVOKABLE void cancelCropMode();
  Q_INVOKABLE void resetToOriginal();
  Q_INVOKABLE void selectRatio(int index);
  Q_INVOKABLE void rotate();
  Q_INVOKABLE void onPrimaryAction();
  // Works while busy too.
  Q_INVOKABLE void toggleViewOnce();

  // The close button and the system's back action: a chat image in crop mode goes back to the
  // preview; otherwise the screen closes without a result. True when the screen closes.
  Q_INVOKABLE bool leave();

  // The crop editor made for `cropVersion` reports; reports of an editor since replaced are
  // dropped.
  Q_INVOKABLE void reportCropReady(int version, bool ready);
  // The editor's answer to cropRequested(): the cut rectangle as encoded bytes, or its failure.
  Q_INVOKABLE void onCroppedBytes(const QByteArray& bytes);
  Q_INVOKABLE void onCropFailed();

  // The screen went away by other means: later answers of the workers are dropped.
  Q_INVOKABLE void markClosed();

 signals:
  void changed();
  void captionChanged();
  // The picture itself, apart from the rest: each change of it is a new copy for the screen.
  void imageChanged();
  // The editor is to cut its rectangle now.
  void cropRequested();
  // Emitted once: a ChatMediaComposerResult as a map, or null when the screen closes without one.
  void finished(const QVariant& result);

 private:
  bool chat() const { return _purpose == Chat; }
  void _setImage(const QByteArray& bytes);
  void _sendFinalImage(const QByteArray& bytes);
  void _finish(const QVariant& result);

  Purpose _purpose = Chat;
  QString _initialCaption;
  QString _caption;
  QByteArray _image;
  QByteArray _originalImage;
  QUrl _imageUrl;
  bool _edited = false;
  bool _viewOnce = false;
  bool _isCropping = false;
  int _cropVersion = 0;
  bool _busy = false;
  bool _cropReady = false;
  int _ratioIndex = 0;
  bool _closed = false;
};

}  // namespace brindamel

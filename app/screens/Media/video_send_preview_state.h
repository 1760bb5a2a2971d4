// VideoSendPreviewState: what the video preview before sending decides: the caption, the
// view-once switch, the size and length under the title, and the result handed back on send.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

namespace brindamel {

class VideoSendPreviewState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // Set once, before the screen is shown; setting the bytes starts learning the length.
  Q_PROPERTY(QString fileName READ fileName WRITE setFileName NOTIFY changed)
  Q_PROPERTY(QByteArray videoBytes READ videoBytes WRITE setVideoBytes NOTIFY videoBytesChanged)
  Q_PROPERTY(QString initialCaption READ initialCaption WRITE setInitialCaption NOTIFY changed)

  Q_PROPERTY(QString caption READ caption WRITE setCaption NOTIFY captionChanged)
  Q_PROPERTY(bool viewOnce READ viewOnce NOTIFY changed)
  Q_PROPERTY(int durationSeconds READ durationSeconds NOTIFY changed)
  // The size, followed by " · " and the length once a length of at least 1 s is known.
  Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
  Q_PROPERTY(bool closed READ closed NOTIFY changed)

 public:
  using QObject::QObject;

  QString fileName() const { return _fileName; }
  void setFileName(const QString& name);
  const QByteArray& videoBytes() const { return _videoBytes; }
  void setVideoBytes(const QByteArray& bytes);
  QString initialCaption() const { return _initialCaption; }
  void setInitialCaption(const QString& caption);

  QString caption() const { return _caption; }
  void setCaption(const QString& caption);
  bool viewOnce() const { return _viewOnce; }
  int durationSeconds() const { return _durationSeconds; }
  QString subtitle() const;
  bool closed() const { return _closed; }

  // The key under which the thumbnail cache holds this preview's record.
  QString thumbnailKey() const;

  Q_INVOKABLE void toggleViewOnce();
  // Closes with the result (emitted by finished()).
  Q_INVOKABLE void send();
  // The close button: closes without a result.
  Q_INVOKABLE void cancel();
  Q_INVOKABLE void markClosed();

 signals:
  void changed();
  void captionChanged();
  // Separate so that the player, which tells arrays apart, sees the bytes change only once.
  void videoBytesChanged();
  // Emitted once: a ChatMediaComposerResult as a map, or null.
  void finished(const QVariant& result);

 private:
  void _loadDuration();
  void _finish(const QVariant& result);

  QString _fileName;
  QByteArray _videoBytes;
  QString _initialCaption;
  QString _caption;
  bool _viewOnce = false;
  int _durationSeconds = 0;
  bool _closed = false;
};

}  // namespace brindamel

// NativeSurfaceFeed: shows a native media surface in QML. The native service renders into the
// sink registered under a texture id; this forwards each of its frames to the sink of a
// VideoOutput.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QVideoSink>
#include <QtQml/qqmlregistration.h>

namespace brindamel {

class NativeSurfaceFeed : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(qint64 textureId READ textureId WRITE setTextureId NOTIFY changed)
  Q_PROPERTY(QVideoSink* output READ output WRITE setOutput NOTIFY changed)
  // A frame has arrived since the surface was set.
  Q_PROPERTY(bool hasFrame READ hasFrame NOTIFY hasFrameChanged)

 public:
  explicit NativeSurfaceFeed(QObject* parent = nullptr);

  qint64 textureId() const { return _textureId; }
  void setTextureId(qint64 id);
  QVideoSink* output() const { return _output.data(); }
  void setOutput(QVideoSink* sink);
  bool hasFrame() const { return _hasFrame; }

 Q_SIGNALS:
  void changed();
  void hasFrameChanged();

 private:
  void _connect();

  qint64 _textureId = 0;
  QPointer<QVideoSink> _output;
  QMetaObject::Connection _connection;
  bool _hasFrame = false;
};

}  // namespace brindamel

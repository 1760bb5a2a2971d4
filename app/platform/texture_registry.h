// TextureRegistry: the surfaces the native media service renders into (camera preview, video
// picture), each under the integer id it hands to the screens as "textureId". The UI looks the
// id up and shows the frames the sink receives.
#pragma once

#include <QHash>
#include <QPointer>
#include <QVideoSink>

namespace brindamel {

// UI thread only. The registry never owns a sink: whoever renders into it does, and a sink
// destroyed without being unregistered simply stops being found.
class TextureRegistry final {
 public:
  static TextureRegistry& instance();

  // Registers `sink` under a new id (ids are never reused within a process).
  qint64 add(QVideoSink* sink);
  void remove(qint64 id);
  // The sink under `id`, or null.
  QVideoSink* sink(qint64 id) const;

 private:
  QHash<qint64, QPointer<QVideoSink>> _sinks;
  qint64 _lastId = 0;
};

}  // namespace brindamel

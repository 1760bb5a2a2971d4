#include "platform/texture_registry.h"

namespace brindamel {

TextureRegistry& TextureRegistry::instance() {
  static TextureRegistry registry;
  return registry;
}

qint64 TextureRegistry::add(QVideoSink* sink) {
  const qint64 id = ++_lastId;
  _sinks.insert(id, sink);
  return id;
}

void TextureRegistry::remove(qint64 id) { _sinks.remove(id); }

QVideoSink* TextureRegistry::sink(qint64 id) const { return _sinks.value(id).data(); }

}  // namespace brindamel

#include "platform/webrtc/webrtc_types.h"

namespace brindamel::webrtc {

QString toString(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::closed: return QStringLiteral("closed");
    case PeerConnectionState::failed: return QStringLiteral("failed");
    case PeerConnectionState::disconnected: return QStringLiteral("disconnected");
    case PeerConnectionState::created: return QStringLiteral("new");
    case PeerConnectionState::connecting: return QStringLiteral("connecting");
    case PeerConnectionState::connected: return QStringLiteral("connected");
  }
  return {};
}

std::optional<IceServer> IceServer::fromMap(const QVariantMap& map) {
  QStringList urls;
  const QVariant raw = map.value(QStringLiteral("urls"));
  if (raw.typeId() == QMetaType::QString) {
    urls << raw.toString();
  } else {
    for (const QVariant& url : raw.toList()) {
      if (url.typeId() == QMetaType::QString) urls << url.toString();
    }
  }
  IceServer server;
  for (const QString& url : urls) {
    const QString trimmed = url.trimmed();
    if (trimmed.startsWith(QLatin1String("stun:")) || trimmed.startsWith(QLatin1String("turn:")) ||
        trimmed.startsWith(QLatin1String("turns:"))) {
      server.urls << trimmed;
    }
  }
  if (server.urls.isEmpty()) return std::nullopt;
  server.username = map.value(QStringLiteral("username")).toString();
  server.credential = map.value(QStringLiteral("credential")).toString();
  return server;
}

}  // namespace brindamel::webrtc

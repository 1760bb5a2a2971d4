#include "platform/webrtc/sdp_identity.h"

#include <QStringList>

namespace brindamel::webrtc {

std::optional<SessionIdentity> SessionIdentity::of(const QString& sdp) {
  SessionIdentity identity;
  bool found = false;
  const QStringList lines = sdp.split(QLatin1Char('\n'));
  for (QString line : lines) {
    line = line.trimmed();
    if (identity.iceUfrag.isEmpty() && line.startsWith(QLatin1String("a=ice-ufrag:"))) {
      identity.iceUfrag = line.mid(12).trimmed();
      found = true;
    } else if (identity.fingerprint.isEmpty() && line.startsWith(QLatin1String("a=fingerprint:"))) {
      const QString value = line.mid(14).trimmed();
      const qsizetype space = value.indexOf(QLatin1Char(' '));
      identity.fingerprint = space < 0 ? value.toLower()
                                       : value.left(space).toLower() + QLatin1Char(' ') +
                                             value.mid(space + 1).trimmed().toUpper();
      found = true;
    }
  }
  if (!found) return std::nullopt;
  return identity;
}

bool startsNewSession(const std::optional<QString>& current, const QString& offer) {
  if (!current) return true;
  return SessionIdentity::of(*current) != SessionIdentity::of(offer);
}

}  // namespace brindamel::webrtc

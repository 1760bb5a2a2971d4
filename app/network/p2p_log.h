// The direct transport's log lines, written as they are for every area tag ("[P2P]", "[VoIP]",
// "[STUN]", "[NAT Hole Punch]").
#pragma once

#include <QDebug>
#include <QString>

namespace brindamel {

inline void p2pLog(const QString& line) { qDebug().noquote() << line; }

// A peer key as log lines show it: its first 8 characters. Keys come from strangers; a whole
// one, or anything longer, only fills the log.
inline QString shortPeerKey(const QString& key) {
  return key.size() <= 8 ? key : key.left(8) + QStringLiteral("…");
}

}  // namespace brindamel

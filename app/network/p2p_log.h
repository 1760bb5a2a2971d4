// The direct transport's log lines, written as they are for every area tag ("[P2P]", "[VoIP]",
// "[STUN]", "[NAT Hole Punch]").
#pragma once

#include <QDebug>
#include <QString>

namespace brindamel {

inline void p2pLog(const QString& line) { qDebug().noquote() << line; }

}  // namespace brindamel

// Ids of locally made records (messages, system notes, call-log entries).
#pragma once

#include <QString>
#include <QStringView>

namespace brindamel {

// `prefix` + "_" + the current time in milliseconds + "_" + 16 lowercase hex digits from the
// system's secure random source, e.g. "msg_1718000000000_9f86d081884c7d65". The random part
// keeps ids made within one millisecond (or on two devices) apart. Prefixes in use: "msg",
// "grp_msg", "sys", "sys_img", "sys_name", "call", "ring".
QString newLocalId(QStringView prefix);

}  // namespace brindamel

// The account-deleted notice: the text a deleted account signs with its seed, and the window in
// which a received notice is believed.
#pragma once

#include <QString>

#include <cstdint>

namespace brindamel {

class AccountDeletion {
 public:
  // The notice label, ":", the account key, ":", and the notice time in decimal milliseconds.
  static QString message(const QString& accountKey, int64_t noticeAtMs);
  // At most 8 days old and at most 1 day ahead of `nowMs`, both bounds included. An old notice
  // is refused so that a captured one cannot be replayed long after, a future one so that a
  // wrong clock cannot stretch that window.
  static bool isFresh(int64_t noticeAtMs, int64_t nowMs);
};

}  // namespace brindamel

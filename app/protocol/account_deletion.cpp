#include "protocol/account_deletion.h"

#include <brindamel_labels.h>

namespace brindamel {

namespace {
constexpr int64_t kMaxAgeMs = 8LL * 24 * 60 * 60 * 1000;
constexpr int64_t kMaxAheadMs = 24LL * 60 * 60 * 1000;
}  // namespace

QString AccountDeletion::message(const QString& accountKey, int64_t noticeAtMs) {
  return QString::fromUtf8(labels::kAccountDeleted.data(),
                           static_cast<qsizetype>(labels::kAccountDeleted.size())) +
         u':' + accountKey + u':' + QString::number(noticeAtMs);
}

bool AccountDeletion::isFresh(int64_t noticeAtMs, int64_t nowMs) {
  // Differences in unsigned arithmetic: exact for any two times, where a signed subtraction of
  // a hostile time could overflow.
  const auto distance = [](int64_t later, int64_t earlier) {
    return static_cast<uint64_t>(later) - static_cast<uint64_t>(earlier);
  };
  if (noticeAtMs < nowMs) return distance(nowMs, noticeAtMs) <= static_cast<uint64_t>(kMaxAgeMs);
  return distance(noticeAtMs, nowMs) <= static_cast<uint64_t>(kMaxAheadMs);
}

}  // namespace brindamel

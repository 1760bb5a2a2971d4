// BrindamelServiceGroupRing: ringing members of a group into its voice room, like a phone call.
//
// Packets (all fields texts):
//   {"type":"group_ring","group_id","ring_id"}                       to each member rung, 45 s
//   {"type":"group_ring_cancel","group_id","ring_id"}                to members yet to answer, 60 s
//   {"type":"group_ring_reply","group_id","ring_id","answer"}        to the ringer, 60 s;
//       "answer" is "accepted", "declined" or "busy"
// A received ring becomes the account's pending incoming call with its group id set.
#pragma once

#include "core/strict_json.h"
#include "network/push_timers.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <optional>

namespace brindamel {

class BrindamelServiceCalls;

class BrindamelServiceGroupRing {
public:
  static constexpr std::chrono::milliseconds kRingLifetime{45000};
  static constexpr qint64 kRingTtlSeconds = 45;
  static constexpr qint64 kReplyTtlSeconds = 60;
  static constexpr qint64 kMaxRingAgeMs = 45000;
  static constexpr qint64 kDuplicateWindowMs = 20000;
  static constexpr qint64 kRingAgainAfterMs = 30000;
  static constexpr int kMaxRingIdLength = 80;

  explicit BrindamelServiceGroupRing(BrindamelServiceCalls& calls) : _calls(calls) {}

  // The members that may be rung now: not me, not blocked, not already in the live call.
  QStringList groupRingCandidates(const QString& groupId) const;
  // An error text for the user, or none once the rings went out.
  std::optional<QString> ringGroupMembers(const QString& groupId, const QStringList& accounts);
  // Answers the pending ring; its group id, or none without a pending ring.
  std::optional<QString> answerGroupRing(bool accept);

  void _handleGroupRingReceived(const QString& sender, const Json& packet, qint64 sentAtMs);
  void _handleGroupRingCancelled(const QString& sender, const Json& packet);
  void _handleGroupRingReply(const QString& sender, const Json& packet);
  void _replyRing(const QString& to, const QString& groupId, const QString& ringId, const QString& answer);
  // Cancels the rings of rooms the user is no longer in.
  void _cancelRingsForLeftRooms();

  // When this device last rang each member.
  const QHash<QString, qint64>& lastRungAt() const { return _lastRungAt; }
  bool hasOutgoingRing(const QString& ringId) const { return _outgoingRings.count(ringId) > 0; }

private:
  struct OutgoingRing {
    QString groupId;
    QStringList waiting;  // members who have not answered
    std::unique_ptr<PushTimer> timer;
  };

  BrindamelServiceCalls& _calls;
  QHash<QString, qint64> _lastRungAt;
  std::map<QString, OutgoingRing> _outgoingRings;
  QHash<QString, qint64> _recentRingsFrom;  // group id "|" sender -> when taken in
};

}  // namespace brindamel

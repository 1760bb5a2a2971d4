// The values the relay protocol hands to the mailbox client: stored envelopes, deposit outcomes
// and a relay's self-description.
#pragma once

#include "core/strict_json.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace brindamel {

// One stored envelope as a relay hands it out. The relay's "created_at" is checked, not kept.
struct RelayEnvelope {
  QString id;       // the relay's id for it, used to acknowledge it
  QString payload;  // opaque here: the relay payload the sender deposited

  friend bool operator==(const RelayEnvelope&, const RelayEnvelope&) = default;

  // The envelopes of an "envelopes" list (a fetch answer or a pushed frame). A missing or null
  // list is empty. One element that is not {"id": text, "payload": text, "created_at": integer
  // or absent} refuses the whole list: nullopt, with the reason in `error`.
  static std::optional<QList<RelayEnvelope>> listFromJson(const Json* envelopes, QString* error);
};

// The outcome of one deposit.
enum class DepositStatus {
  ok,        // the relay stored the envelope
  retry,     // try later: any other answer, a time-out, a network error, no relay at all
  rejected,  // refused for good: this envelope will never be accepted as it is
};

QString toString(DepositStatus status);

// A relay's self-description from "/v2/info".
struct RelayInfo {
  QString service;
  qint64 protocol = 0;
  std::optional<QString> operatorName;  // "operator"; nullopt when absent or blank
  bool depositTokenRequired = false;
  QStringList features;
  bool blobAvailable = false;

  bool isBrindamelV2() const;
  // Only the features list counts: a "blob" object without the feature does not.
  bool supportsBlobs() const;

  // The description in `value`, or nullopt when `value` is not an object or one of "service",
  // "implementation" and "operator" is present but not a text.
  static std::optional<RelayInfo> fromJson(const Json& value);
};

}  // namespace brindamel

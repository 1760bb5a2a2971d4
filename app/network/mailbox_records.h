// The values the relay protocol hands to the mailbox client: stored envelopes, deposit outcomes
// and a relay's self-description.
#pragma once

#include "core/strict_json.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QCoro/QCoroTask>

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

// Where a list of envelopes comes from: the two shapes differ only around the list.
enum class EnvelopeSource {
  fetchAnswer,  // {"envelopes": [...]}
  pushedFrame,  // {"type": "envelopes", "envelopes": [...]}; frames of other types carry none
};

// What a fetch answer or a pushed frame held.
struct EnvelopeBatch {
  // The envelopes; nullopt when there are none to hand on (the text was refused, or it is a
  // pushed frame of another type).
  std::optional<QList<RelayEnvelope>> envelopes;
  // Why the text was refused; empty when it was not.
  QString error;
};

// Texts up to this size (bytes of a body, characters of a frame: about one datagram) are read
// on the caller's thread; larger ones, which anyone able to answer for a relay can make as
// large as the answer caps allow, on a worker, so the event loop never waits for them.
inline constexpr qsizetype kInlineEnvelopeBytes = 65507;

// Reads a relay's envelope list from the UTF-8 `body` (or the `text`) of a fetch answer or a
// pushed frame, on a worker when it is larger than kInlineEnvelopeBytes. Never throws.
QCoro::Task<EnvelopeBatch> readEnvelopeBatch(QByteArray body, EnvelopeSource source);
QCoro::Task<EnvelopeBatch> readEnvelopeBatch(QString text, EnvelopeSource source);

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

/*
 * Turns relay JSON into the values the mailbox client works with. Envelope lists, from a fetch
 * answer or a pushed frame, go through `readEnvelopeBatch`, which runs `readBatch` at once for
 * small texts and on a worker for large ones; `readBatch` checks what surrounds the list and
 * `RelayEnvelope::listFromJson` checks the list itself. Relay descriptions go through
 * `RelayInfo::fromJson`, which refuses some wrongly typed members and falls back to defaults for
 * others. The parsing uses only its arguments and locals, so it shares no state between threads.
 */
#include "network/mailbox_records.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>

namespace brindamel {

namespace {

// Has three outcomes: a list, an error, or neither. The last is a pushed frame of another type,
// which the caller passes over without logging.
EnvelopeBatch readBatch(const QString& text, EnvelopeSource source) {
  EnvelopeBatch batch;
  const std::optional<Json> value = parseJsonObject(text);
  if (!value) {
    batch.error = source == EnvelopeSource::fetchAnswer
                      ? QStringLiteral("resposta não é um objeto JSON")
                      : QStringLiteral("não é um objeto JSON");
    return batch;
  }
  if (source == EnvelopeSource::pushedFrame) {
    const Json* type = jsonMember(*value, "type");
    if (type == nullptr || !type->is_string() || type->get<std::string>() != "envelopes") {
      return batch;
    }
  }
  batch.envelopes = RelayEnvelope::listFromJson(jsonMember(*value, "envelopes"), &batch.error);
  return batch;
}

}  // namespace

QCoro::Task<EnvelopeBatch> readEnvelopeBatch(QByteArray body, EnvelopeSource source) {
  // The limit is inclusive: 65507 bytes are read here without suspending, 65508 go to a worker.
  if (body.size() <= kInlineEnvelopeBytes) co_return readBatch(QString::fromUtf8(body), source);
  // The lambda takes the bytes over, so the worker does not depend on the coroutine's own copy.
  QFuture<EnvelopeBatch> reading = QtConcurrent::run([body = std::move(body), source] {
    return readBatch(QString::fromUtf8(body), source);
  });
  co_return co_await reading;
}

QCoro::Task<EnvelopeBatch> readEnvelopeBatch(QString text, EnvelopeSource source) {
  // The size here counts UTF-16 units, not bytes as in the overload above.
  if (text.size() <= kInlineEnvelopeBytes) co_return readBatch(text, source);
  QFuture<EnvelopeBatch> reading =
      QtConcurrent::run([text = std::move(text), source] { return readBatch(text, source); });
  co_return co_await reading;
}

std::optional<QList<RelayEnvelope>> RelayEnvelope::listFromJson(const Json* envelopes,
                                                               QString* error) {
  QList<RelayEnvelope> out;
  // An empty list, not nullopt: a pushed "envelopes" frame without a list still reaches the
  // subscriber, with nothing in it.
  if (envelopes == nullptr || envelopes->is_null()) return out;
  if (!envelopes->is_array()) {
    if (error) *error = QStringLiteral("\"envelopes\" não é uma lista");
    return std::nullopt;
  }
  out.reserve(static_cast<qsizetype>(envelopes->size()));
  for (const Json& element : *envelopes) {
    const Json* idValue = jsonMember(element, "id");
    const Json* payloadValue = jsonMember(element, "payload");
    const auto id = idValue ? jsonText(*idValue) : std::nullopt;
    const auto payload = payloadValue ? jsonText(*payloadValue) : std::nullopt;
    const Json* created = jsonMember(element, "created_at");
    // A "created_at" that is not an integer ends here too. If the second of three elements is bad,
    // the first is discarded with it, so the caller never sees part of a list.
    if (!id || !payload || (created != nullptr && !jsonInt64(*created))) {
      if (error) *error = QStringLiteral("envelope sem \"id\" ou \"payload\" de texto");
      return std::nullopt;
    }
    out.append(RelayEnvelope{*id, *payload});
  }
  return out;
}

QString toString(DepositStatus status) {
  switch (status) {
    case DepositStatus::ok: return QStringLiteral("ok");
    case DepositStatus::retry: return QStringLiteral("retry");
    case DepositStatus::rejected: return QStringLiteral("rejected");
  }
  // Reached only by a value outside the enumerators.
  return {};
}

// A missing or non-integer "protocol" is stored as 0, so such a description fails this test
// instead of being refused by `fromJson`.
bool RelayInfo::isBrindamelV2() const {
  return service == QLatin1String("brindamel-relay") && protocol == 2;
}

bool RelayInfo::supportsBlobs() const {
  return features.contains(QLatin1String("blob"));
}

std::optional<RelayInfo> RelayInfo::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  // Returns false only when the member is present but not a text; an absent one leaves `out` empty
  // and passes.
  auto optionalText = [&](std::string_view key, std::optional<QString>& out) {
    const Json* member = jsonMember(value, key);
    if (member == nullptr) return true;
    out = jsonText(*member);
    return out.has_value();
  };
  std::optional<QString> service;
  // Checked for its type only; it is not copied into the result.
  std::optional<QString> implementation;
  std::optional<QString> operatorName;
  if (!optionalText("service", service) || !optionalText("implementation", implementation) ||
      !optionalText("operator", operatorName)) {
    return std::nullopt;
  }

  // Limits are not kept, but a limit of the wrong type means the document is not one we read.
  auto integerOrAbsent = [](const Json& object, std::string_view key) {
    const Json* member = jsonMember(object, key);
    return member == nullptr || jsonInt64(*member).has_value();
  };
  if (const Json* limits = jsonMember(value, "limits");
      limits && !integerOrAbsent(*limits, "max_envelope_bytes")) {
    return std::nullopt;
  }
  // "blob" is read twice: here for the types of its limits, further down for "available".
  if (const Json* blob = jsonMember(value, "blob");
      blob && (!integerOrAbsent(*blob, "max_blob_bytes") || !integerOrAbsent(*blob, "max_chunks"))) {
    return std::nullopt;
  }

  RelayInfo info;
  info.service = service.value_or(QString());
  if (const Json* protocol = jsonMember(value, "protocol")) {
    info.protocol = jsonInt64(*protocol).value_or(0);
  }
  // Trimming only decides whether the name is blank; the name is kept with its spaces.
  if (operatorName && !operatorName->trimmed().isEmpty()) info.operatorName = operatorName;
  if (const Json* required = jsonMember(value, "deposit_token_required")) {
    // Anything but a JSON true, such as 1 or "true", reads as not required.
    info.depositTokenRequired = required->is_boolean() && required->get<bool>();
  }
  if (const Json* features = jsonMember(value, "features"); features && features->is_array()) {
    for (const Json& feature : *features) {
      // Entries that are not texts are skipped, and the others still count.
      if (const auto text = jsonText(feature)) info.features.append(*text);
    }
  }
  if (const Json* blob = jsonMember(value, "blob"); blob && blob->is_object()) {
    const Json* available = jsonMember(*blob, "available");
    // As with the token flag, only a JSON true counts. `supportsBlobs` does not consult this
    // value.
    info.blobAvailable = available && available->is_boolean() && available->get<bool>();
  }
  return info;
}

}  // namespace brindamel

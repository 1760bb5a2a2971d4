/*
 * Computes the sizes a blob must have from the length of its plaintext, and converts references to
 * and from JSON. A parsed reference is returned only if its part count and total agree with those
 * computed sizes, so BlobClient can use them as exact read limits.
 */
#include "network/blob_ref.h"

#include "protocol/relay_ref.h"

#include <QRegularExpression>

#include <algorithm>

namespace brindamel {

namespace {

bool isHex64(const std::optional<QString>& text) {
  static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{64}$"));
  return text && pattern.match(*text).hasMatch();
}

// A missing member and one that jsonText does not accept both come out as nullopt, so fromJson
// needs a single test.
std::optional<QString> textMember(const Json& object, std::string_view key) {
  const Json* member = jsonMember(object, key);
  return member ? jsonText(*member) : std::nullopt;
}

std::optional<qint64> intMember(const Json& object, std::string_view key) {
  const Json* member = jsonMember(object, key);
  return member ? jsonInt64(*member) : std::nullopt;
}

}  // namespace

qint64 BlobRef::partsFor(qint64 plaintextBytes) {
  return std::max<qint64>(1, (plaintextBytes + kPartBytes - 1) / kPartBytes);
}

qint64 BlobRef::partBodyBytes(qint64 index, qint64 sliceBytes) {
  constexpr qint64 kNonceAndTag = 12 + 16;
  const qint64 prefix = QString::number(index).size() + 1;
  // Base64 turns each started group of 3 bytes into 4 characters. Slices of 4, 5 and 6 bytes all
  // give 8, so in part 0 each has a body of 28 + 2 + 8 = 38 bytes.
  const qint64 base64 = 4 * ((sliceBytes + 2) / 3);
  return kNonceAndTag + prefix + base64;
}

qint64 BlobRef::partBodyBytes(int index) const {
  // Full parts clamp to kPartBytes and the last one gets the rest: with p = 1048577, part 1 holds
  // 1 byte.
  const qint64 slice = std::clamp<qint64>(p - qint64(index) * kPartBytes, 0, kPartBytes);
  return partBodyBytes(index, slice);
}

bool BlobRef::sizesAgree() const {
  // The range of `p` is tested first, which keeps the rounding in partsFor from overflowing and
  // the loop below within kMaxParts passes.
  if (p < 0 || p > qint64(kMaxParts) * kPartBytes || n != partsFor(p)) return false;
  qint64 total = 0;
  for (int index = 0; index < n; ++index) total += partBodyBytes(index);
  return s == total;
}

Json BlobRef::toJson() const {
  Json out = Json::object();
  out["u"] = u.toStdString();
  out["i"] = i.toStdString();
  out["n"] = n;
  out["s"] = s;
  out["p"] = p;
  out["k"] = k.toStdString();
  out["h"] = h.toStdString();
  return out;
}

std::optional<BlobRef> BlobRef::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const std::optional<QString> address = textMember(value, "u");
  if (!address || !(address->startsWith(QLatin1String("https://")) ||
                    address->startsWith(QLatin1String("http://")))) {
    return std::nullopt;
  }
  const std::optional<QString> normalized = RelayRef::normalizeUrl(*address);
  if (!normalized) return std::nullopt;

  const auto i = textMember(value, "i");
  const auto k = textMember(value, "k");
  const auto h = textMember(value, "h");
  const auto n = intMember(value, "n");
  const auto s = intMember(value, "s");
  const auto p = intMember(value, "p");
  // `n` is bounded here while still 64 bits wide, because the narrowing to int below could
  // otherwise turn a huge count into a plausible one.
  if (!isHex64(i) || !isHex64(k) || !isHex64(h) || !n || *n < 1 || *n > 64 || !s || !p) {
    return std::nullopt;
  }
  BlobRef ref{*normalized, *i, int(*n), *s, *p, *k, *h};
  if (!ref.sizesAgree()) return std::nullopt;
  return ref;
}

}  // namespace brindamel

#include "protocol/contact_card.h"

#include "protocol/invite_token.h"
#include "protocol/key_checks.h"

#include <QByteArray>
#include <QStringDecoder>
#include <QUrl>
#include <QUrlQuery>

#include <zlib.h>

#include <algorithm>

namespace brindamel {

namespace {

constexpr int kCardVersion = 2;

// Raw DEFLATE (no zlib or gzip wrapper) of `input`.
QByteArray deflateRaw(const QByteArray& input) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return {};
  }
  QByteArray output(static_cast<qsizetype>(deflateBound(&stream, static_cast<uLong>(input.size()))), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.constData()));
  stream.avail_in = static_cast<uInt>(input.size());
  stream.next_out = reinterpret_cast<Bytef*>(output.data());
  stream.avail_out = static_cast<uInt>(output.size());
  const int result = deflate(&stream, Z_FINISH);
  output.truncate(static_cast<qsizetype>(stream.total_out));
  deflateEnd(&stream);
  return result == Z_STREAM_END ? output : QByteArray();
}

// Inflates raw DEFLATE into at most `limit` bytes. A stream that would produce more, or that is
// damaged or cut short, gives nullopt; the output buffer never grows past limit + 1.
std::optional<QByteArray> inflateRawBounded(const QByteArray& input, qsizetype limit) {
  z_stream stream{};
  if (inflateInit2(&stream, -15) != Z_OK) return std::nullopt;
  QByteArray output(limit + 1, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.constData()));
  stream.avail_in = static_cast<uInt>(input.size());
  stream.next_out = reinterpret_cast<Bytef*>(output.data());
  stream.avail_out = static_cast<uInt>(output.size());
  int result = Z_OK;
  while (result == Z_OK && stream.avail_out > 0) result = inflate(&stream, Z_NO_FLUSH);
  const auto produced = static_cast<qsizetype>(stream.total_out);
  inflateEnd(&stream);
  if (result != Z_STREAM_END || produced > limit) return std::nullopt;
  output.truncate(produced);
  return output;
}

std::optional<QByteArray> decodeBase64Url(QByteArray text) {
  if (text.size() % 4 == 1) return std::nullopt;
  while (text.size() % 4 != 0) text.append('=');
  auto decoded = QByteArray::fromBase64Encoding(
      text, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return std::nullopt;
  return *decoded;
}

std::optional<QString> decodeUtf8Strict(const QByteArray& bytes) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = decoder.decode(bytes);
  if (decoder.hasError()) return std::nullopt;
  return text;
}

std::optional<QString> textMember(const Json& object, std::string_view key) {
  const Json* value = jsonMember(object, key);
  return value ? jsonText(*value) : std::nullopt;
}

bool isHexKey(const QString& key) {
  return key.size() == 64 && std::all_of(key.begin(), key.end(), [](QChar c) {
           return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
         });
}

// "key@address": the key is the first piece and the address the second, both trimmed.
void splitAddress(ParsedContact& contact, bool keepEndpoint) {
  if (!contact.key.contains(u'@')) return;
  const QStringList pieces = contact.key.split(u'@');
  contact.key = pieces.at(0).trimmed();
  if (!keepEndpoint) contact.endpoint = pieces.at(1).trimmed();
}

std::optional<ParsedContact> parseCard(const Json& object) {
  const Json* version = jsonMember(object, "brindamel");
  const Json* dl = jsonMember(object, "dl");
  if (version == nullptr || jsonInt64(*version) != kCardVersion || dl == nullptr || !dl->is_object()) {
    return std::nullopt;
  }
  const auto listText = textMember(*dl, "l");
  const auto list = listText ? parseJsonObject(*listText) : std::nullopt;
  const auto account = list ? textMember(*list, "a") : std::nullopt;
  if (!account || account->size() != 64) return std::nullopt;

  ParsedContact card{.key = *account};
  card.name = textMember(object, "name");
  card.avatar = textMember(object, "avatar");
  card.dl = toJsonText(*dl);
  if (const Json* pts = jsonMember(object, "pts")) card.pts = jsonInt64(*pts).value_or(0);
  if (const Json* inv = jsonMember(object, "inv"); inv && InviteToken::isValid(*inv)) {
    card.inv = jsonText(*inv);
  }
  return card;
}

std::optional<ParsedContact> parseKeyObject(const Json& object) {
  std::optional<QString> key;
  if (const Json* value = jsonMember(object, "key"); value && !value->is_null()) {
    key = jsonText(*value);
  } else if (const Json* fallback = jsonMember(object, "pubkey")) {
    key = jsonText(*fallback);
  }
  if (!key || (key->size() != 64 && !key->contains(u'@'))) return std::nullopt;

  ParsedContact contact{.key = *key};
  contact.endpoint = textMember(object, "endpoint");
  splitAddress(contact, /*keepEndpoint=*/contact.endpoint.has_value());
  contact.name = jsonMember(object, "name") ? textMember(object, "name") : textMember(object, "username");
  contact.avatar = textMember(object, "avatar");
  return contact;
}

std::optional<ParsedContact> parseAppLink(const QString& text) {
  const QUrl url(text, QUrl::StrictMode);
  if (!url.isValid()) return std::nullopt;
  const QUrlQuery query(url);
  auto item = [&](const QString& name) -> std::optional<QString> {
    if (!query.hasQueryItem(name)) return std::nullopt;
    return query.queryItemValue(name, QUrl::FullyDecoded);
  };
  auto key = item(QStringLiteral("key"));
  if (!key || key->isEmpty()) key = item(QStringLiteral("pubkey"));
  if (!key || key->isEmpty()) return std::nullopt;

  ParsedContact contact{.key = *key};
  contact.endpoint = item(QStringLiteral("endpoint"));
  splitAddress(contact, /*keepEndpoint=*/contact.endpoint.has_value());
  contact.name = item(QStringLiteral("name"));
  contact.avatar = item(QStringLiteral("avatar"));
  return contact;
}

std::optional<ParsedContact> parseBareKey(const QString& text) {
  ParsedContact contact{.key = text};
  splitAddress(contact, /*keepEndpoint=*/false);
  if (!isHexKey(contact.key)) return std::nullopt;
  return contact;
}

std::optional<ParsedContact> parseAnyForm(const QString& text) {
  if (text.startsWith(u'{') && text.endsWith(u'}')) {
    if (const auto object = parseJsonObject(text)) {
      if (auto card = parseCard(*object)) return card;
      if (auto contact = parseKeyObject(*object)) return contact;
    }
  }
  if (text.startsWith(u"brindamel://")) {
    if (auto contact = parseAppLink(text)) return contact;
  }
  return parseBareKey(text);
}

}  // namespace

QString ContactCard::encode(const QString& name, int64_t profileTs, const SignedDeviceList& deviceList,
                            const std::optional<QString>& inviteToken) {
  Json card = Json::object();
  card["brindamel"] = kCardVersion;
  card["name"] = name.toStdString();
  card["pts"] = profileTs;
  card["dl"] = deviceList.toJson();
  if (inviteToken) card["inv"] = inviteToken->toStdString();
  return toJsonText(card);
}

QString ContactCardLink::toWebLink(const QString& cardJson) {
  const QByteArray encoded = deflateRaw(cardJson.toUtf8())
                                 .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
  return QStringView(kContactLinkBase).toString() + QStringLiteral("#z=") + QString::fromLatin1(encoded);
}

std::optional<QString> ContactCardLink::cardFromLink(const QString& input) {
  const QString text = input.trimmed();
  qsizetype marker = text.indexOf(u"#z=");
  const bool compressed = marker >= 0;
  if (!compressed) marker = text.indexOf(u"#c=");
  if (marker < 0) return std::nullopt;
  const bool knownScheme = text.startsWith(u"http://") || text.startsWith(u"https://") ||
                           text.startsWith(u"brindamel://");
  if (!knownScheme && marker != 0) return std::nullopt;

  QStringView encoded = QStringView(text).mid(marker + 3);
  if (const qsizetype amp = encoded.indexOf(u'&'); amp >= 0) encoded = encoded.left(amp);
  if (encoded.size() > kMaxEncodedCardLength) return std::nullopt;

  auto bytes = decodeBase64Url(encoded.toLatin1());
  // toLatin1 maps characters outside Latin-1 to '?', which the base64 check then refuses.
  if (!bytes) return std::nullopt;
  if (compressed) {
    bytes = inflateRawBounded(*bytes, kMaxCardBytes);
    if (!bytes) return std::nullopt;
  }
  auto card = decodeUtf8Strict(*bytes);
  if (!card || !card->startsWith(u'{')) return std::nullopt;
  return card;
}

std::optional<ParsedContact> parseContact(const QString& input) {
  const QString trimmed = input.trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  const QString text = ContactCardLink::cardFromLink(trimmed).value_or(trimmed);
  auto contact = parseAnyForm(text);
  if (contact && isSmallOrderKey(contact->key)) return std::nullopt;
  return contact;
}

std::optional<ContactPreview> ContactPreview::build(BrindamelFFI& ffi, const ParsedContact& parsed,
                                                    const QString& ownAccountKey,
                                                    std::optional<Contact> existing) {
  const QString accountId = parsed.key.toLower();
  if (!isAcceptablePublicKey(accountId)) return std::nullopt;

  ContactPreview preview{.accountId = accountId};
  preview.name = parsed.name;
  preview.pts = parsed.pts;
  preview.avatar = parsed.avatar;
  if (const auto verified = SignedDeviceList::verifyString(ffi, parsed.dl, accountId)) {
    for (const DeviceInfo& device : verified->list().d) {
      if (!verified->list().r.contains(device.id)) preview.devices.append(device);
    }
    preview.hasVerifiedList = true;
    preview.deviceListJson = verified->encode();
  }
  preview.isSelf = accountId == ownAccountKey;
  preview.existing = std::move(existing);
  preview.endpoint = parsed.endpoint;
  preview.inv = parsed.inv;
  return preview;
}

}  // namespace brindamel

/*
 * Signs a packet and then encrypts it for one device, and undoes both on the receiving side. seal
 * builds the body, pads it, signs its exact text and wraps text, signature and device list in an
 * outer object that is encrypted. open goes through the same layers in reverse and gives up with
 * nullopt at the first check that fails. The two share envelopeMessage, so a change to the signed
 * form must reach both ends together.
 */
#include "protocol/sealed_envelope.h"

#include "brindamel_labels.h"

#include <QDateTime>
#include <QRandomGenerator>

namespace brindamel {

namespace {

constexpr int kEnvelopeVersion = 2;
constexpr int kPaddingBlock = 128;
constexpr int kMinimumFiller = 8;
constexpr qsizetype kNonceBytes = 12;
constexpr std::string_view kFillerAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

QString envelopeMessage(const QString& body) {
  // The label ties a signature to envelopes, so a signature over the bare body text does not
  // verify here.
  return QString::fromUtf8(labels::kEnvelope.data(), qsizetype(labels::kEnvelope.size())) + body;
}

QString randomNonce() {
  QByteArray nonce(kNonceBytes, Qt::Uninitialized);
  // The generator fills whole 32-bit words: 12 bytes are 3 words. A kNonceBytes that is not a
  // multiple of 4 would leave its last bytes uninitialized.
  QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(nonce.data()),
                                        nonce.size() / 4);
  return QString::fromLatin1(nonce.toHex());
}

std::string randomFiller(int length) {
  std::string filler;
  filler.reserve(size_t(length));
  QRandomGenerator* random = QRandomGenerator::system();
  for (int i = 0; i < length; ++i) {
    // Letters and digits need no JSON escaping, so each filler character lengthens the body text
    // by exactly one.
    filler.push_back(kFillerAlphabet[random->bounded(quint32(kFillerAlphabet.size()))]);
  }
  return filler;
}

std::optional<QString> textMember(const Json& object, std::string_view key) {
  const Json* value = jsonMember(object, key);
  return value ? jsonText(*value) : std::nullopt;
}

}  // namespace

int SecureEnvelope::fillerLength(qsizetype bodyLength) {
  // A body of 300 gets 84 and ends at 384; 256 gets a full 128; 250 gets 8, since the 6 left to
  // the boundary is under the minimum.
  const int filler = kPaddingBlock - int(bodyLength % kPaddingBlock);
  return filler < kMinimumFiller ? kMinimumFiller : filler;
}

std::optional<QString> SecureEnvelope::seal(BrindamelFFI& ffi, const QString& senderAccountId,
                                            const DeviceKeys& deviceKeys,
                                            const SignedDeviceList& ownDeviceList,
                                            const Json& payload,
                                            const QString& recipientX25519PublicHex,
                                            const std::optional<Json>& prekeyBundle) {
  Json body = Json::object();
  body["fa"] = senderAccountId.toStdString();
  body["fd"] = deviceKeys.deviceId.toStdString();
  body["td"] = recipientX25519PublicHex.toStdString();
  body["ts"] = QDateTime::currentMSecsSinceEpoch();
  body["n"] = randomNonce().toStdString();
  body["p"] = payload;
  // The empty member is in place before measuring, so its key and quotes count towards the length.
  body["pad"] = "";
  // Lengths are padded so that the ciphertext tells little about the packet inside.
  body["pad"] = randomFiller(fillerLength(toJsonText(body).size()));
  // This text is signed and sent as a string, so the receiver verifies the same characters and
  // does not depend on how JSON would be written again.
  const QString b = toJsonText(body);

  const auto signature = ffi.signMessage(deviceKeys.seedHex, envelopeMessage(b));
  if (!signature) return std::nullopt;

  Json outer = Json::object();
  outer["v"] = kEnvelopeVersion;
  outer["b"] = b.toStdString();
  outer["s"] = signature->toStdString();
  outer["dl"] = ownDeviceList.toJson();
  if (prekeyBundle) outer["pk"] = *prekeyBundle;
  return ffi.encrypt(recipientX25519PublicHex, toJsonText(outer));
}

std::optional<OpenedPacket> SecureEnvelope::open(BrindamelFFI& ffi, const DeviceKeys& deviceKeys,
                                                 const QString& envelope) {
  // An exception from decrypting, parsing or verifying ends in the same nullopt as a failed check.
  try {
    const auto plaintext = ffi.decrypt(deviceKeys.x25519SecretHex, envelope);
    if (!plaintext) return std::nullopt;
    const auto outer = parseJsonObject(*plaintext);
    if (!outer) return std::nullopt;
    const Json* v = jsonMember(*outer, "v");
    // A version that is not an integer yields an empty optional, which is unequal to 2 and is
    // refused as well.
    if (v == nullptr || jsonInt64(*v) != kEnvelopeVersion) return std::nullopt;

    const Json* dl = jsonMember(*outer, "dl");
    if (dl == nullptr || !dl->is_object()) return std::nullopt;
    // The list comes first because the account check and the lookup of the signing key both draw
    // on it.
    auto deviceList = SignedDeviceList::verify(ffi, *dl, std::nullopt);
    if (!deviceList) return std::nullopt;

    const auto b = textMember(*outer, "b");
    if (!b) return std::nullopt;
    const auto body = parseJsonObject(*b);
    if (!body) return std::nullopt;

    const auto fa = textMember(*body, "fa");
    // Without this a sender could name one account and present the list of another.
    if (!fa || *fa != deviceList->list().a) return std::nullopt;
    // Sealed for another device of this account: that device must open it, not this one.
    if (textMember(*body, "td") != deviceKeys.x25519PublicHex) return std::nullopt;
    const auto fd = textMember(*body, "fd");
    if (!fd) return std::nullopt;
    const DeviceInfo* device = deviceList->list().byId(*fd);
    if (device == nullptr) return std::nullopt;

    const auto s = textMember(*outer, "s");
    // The device id serves as the public key here, so a signature counts only for a device found
    // in the verified list. Payload, time and nonce are read after this point.
    if (!s || !ffi.verifySignature(device->id, envelopeMessage(*b), *s)) return std::nullopt;

    const Json* p = jsonMember(*body, "p");
    const Json* ts = jsonMember(*body, "ts");
    const auto n = textMember(*body, "n");
    const auto time = ts ? jsonInt64(*ts) : std::nullopt;
    if (p == nullptr || !p->is_object() || !time || !n) return std::nullopt;

    std::optional<Json> pk;
    // An explicit null counts as no bundle.
    if (const Json* bundle = jsonMember(*outer, "pk"); bundle != nullptr && !bundle->is_null()) {
      pk = *bundle;
    }
    // Copied while the list is still in place, because the next statement moves the list that the
    // pointer was looked up in.
    DeviceInfo sender = *device;
    return OpenedPacket{*fa, std::move(sender), std::move(*deviceList), *p, *time, *n,
                        std::move(pk)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace brindamel

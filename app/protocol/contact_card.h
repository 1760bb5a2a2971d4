// Contact cards: the small JSON object by which accounts find each other, the web link that
// carries it, and the parser that accepts every form a user may paste (link, card JSON, key
// object, app link, bare key with an optional address).
//
//   const QString link = ContactCardLink::toWebLink(ContactCard::encode(name, pts, signed, inv));
//   if (const auto parsed = parseContact(pasted)) { ... ContactPreview::build(ffi, *parsed, ...) }
#pragma once

#include "core/brindamel_ffi.h"
#include "core/strict_json.h"
#include "models/contact.h"
#include "protocol/device_list.h"

#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

namespace brindamel {

// Where contact links point; the page only hands the fragment to the app.
inline constexpr char16_t kContactLinkBase[] = u"https://brindamel.app/contato/";

// Longest encoded part of a link, and largest card a "#z=" part may inflate to.
inline constexpr qsizetype kMaxEncodedCardLength = 8192;
inline constexpr qsizetype kMaxCardBytes = 32768;

class ContactCard {
 public:
  // The own card's JSON text: {"brindamel":2,"name","pts","dl":{"l","s"}} and "inv" when set.
  static QString encode(const QString& name, int64_t profileTs, const SignedDeviceList& deviceList,
                        const std::optional<QString>& inviteToken);
};

class ContactCardLink {
 public:
  // The base address, "#z=", and the card's UTF-8 as raw DEFLATE in unpadded base64url.
  static QString toWebLink(const QString& cardJson);
  // The card's JSON text from a "#z=" (or uncompressed "#c=") link, or nullopt when the text is
  // not a readable link. Never raises; sizes are bounded before anything is allocated.
  static std::optional<QString> cardFromLink(const QString& text);
};

struct ParsedContact {
  QString key;  // the account key as found (case kept)
  std::optional<QString> name{};
  std::optional<QString> avatar{};
  std::optional<QString> endpoint{};  // an address given with the key
  int64_t pts = 0;                    // the profile time; 0 when not given
  std::optional<QString> dl{};        // the signed device list as JSON text, not yet verified
  std::optional<QString> inv{};       // a well-formed invite token
};

// What a pasted or scanned text names, or nullopt. Never raises. A key of small order is
// refused in every form: no account can own one.
std::optional<ParsedContact> parseContact(const QString& text);

struct ContactPreview {
  QString accountId;  // the parsed key, lower case
  std::optional<QString> name{};
  int64_t pts = 0;
  std::optional<QString> avatar{};
  QList<DeviceInfo> devices{};  // of the verified list; empty when missing or not verified
  bool hasVerifiedList = false;
  bool isSelf = false;
  std::optional<Contact> existing{};
  std::optional<QString> deviceListJson{};  // the verified list's SignedDeviceList text
  std::optional<QString> endpoint{};
  std::optional<QString> inv{};

  // The preview of `parsed`, or nullopt when its key, lower-cased, is not an acceptable account
  // key. The card's device list is verified against that key; one that does not verify leaves
  // the preview without devices. `existing` is the contact already held under the key, if any.
  static std::optional<ContactPreview> build(BrindamelFFI& ffi, const ParsedContact& parsed,
                                             const QString& ownAccountKey,
                                             std::optional<Contact> existing);
};

}  // namespace brindamel

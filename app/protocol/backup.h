// The account backup file: contacts, groups, profile and optionally messages, sealed with the
// backup key that the native library derives from the account seed. Only the same account can
// open it. Also the JSON form of a single message, which history sync and pairing grants share.
//
// The file is the UTF-8 JSON text
//   {"format":"brindamel-backup","v":1,"account":<key>,"created":<ms>,"data":<base64>}
// where "data" is the padded standard base64 of a symmetric "c1." envelope's bytes (nonce,
// ciphertext and tag) over the inner document
//   {"v":1,"profile"?,"contacts":[...],"groups":[...],"messages":{<conversation>:[...]},"settings"?}
#pragma once

#include "core/brindamel_ffi.h"
#include "core/errors.h"
#include "core/strict_json.h"
#include "models/contact.h"
#include "models/group.h"
#include "models/message.h"
#include "models/time_point.h"

#include <QByteArray>
#include <QString>

#include <map>
#include <optional>
#include <vector>

namespace brindamel {

// Raised by AccountBackup::open; its message is shown as it is.
class BackupException : public BrindamelError {
 public:
  using BrindamelError::BrindamelError;
};

// What an import added; made by the service, reported by the settings screen.
struct BackupImportSummary {
  int contactsAdded = 0;
  int groupsAdded = 0;
  int messagesAdded = 0;
};

struct AccountBackup {
  std::optional<Json> profile{};  // {"username", "avatar"?}
  std::vector<Contact> contacts{};
  std::vector<Group> groups{};
  std::map<QString, std::vector<Message>> messages{};  // conversation key -> messages, oldest first
  std::optional<Json> settings{};                      // {"mailbox_enabled": bool}
  TimePoint created = nowTime();

  // The file's bytes. Raises WrongStateError "Chave do backup indisponível" when the library
  // gives no backup key and "Falha ao cifrar o backup" when it does not seal. Conversations
  // without messages are left out.
  QByteArray seal(BrindamelFFI& ffi, const QString& accountId, const QString& accountSeedHex) const;

  // Reads a backup file of `expectedAccountId`. Raises only BackupException, with the text the
  // settings screen shows; nothing is read from a file that does not authenticate.
  static AccountBackup open(BrindamelFFI& ffi, const QByteArray& file, const QString& expectedAccountId,
                            const QString& accountSeedHex);

  // Media bytes never travel in this form, and a false flag is never written. History for the
  // account's own devices and pairing grants leave avatars out.
  static Json messageToJson(const Message& message, bool includeAvatar = true);
  // Throws RecordFormatError for a missing key field or a value of the wrong type. A missing or
  // unknown status reads as delivered.
  static Message messageFromJson(const Json& object);
};

}  // namespace brindamel

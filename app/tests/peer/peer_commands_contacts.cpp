/*
 * Answers JSON commands about the account, its contacts, message requests and groups by calling
 * the matching part of the service. One coroutine compares the name with each command in turn;
 * small helpers read the arguments and throw when a required one is missing or of the wrong type.
 * Actions that take time are awaited before the reply, so a reply follows the action's end. The
 * service may be destroyed during such a wait, so a branch that reads it afterwards tests a
 * guarded pointer first.
 */
#include "peer_commands_contacts.h"

#include "core/errors.h"
#include "core/strict_json.h"
#include "services/accounts/account_manager.h"
#include "services/brindamel_service.h"
#include "services/brindamel_service/brindamel_service_blobs.h"
#include "services/brindamel_service/brindamel_service_contact_card.h"
#include "services/brindamel_service/brindamel_service_contacts.h"
#include "services/brindamel_service/brindamel_service_groups.h"
#include "services/brindamel_service/brindamel_service_persistence.h"
#include "services/brindamel_service/brindamel_service_requests.h"

#include <QFile>
#include <QFileInfo>
#include <QPointer>

namespace brindamel::peer {
namespace {

// The largest attachment sent without a blob upload. The limit itself still fits: 614400 bytes go
// inline, 614401 go up first.
constexpr qint64 kInlineAttachmentBytes = 614400;

// For required arguments: a missing key or a value such as 5 throws with the key's name in the
// message. An empty string is accepted, so callers that need content must check it themselves.
QString text(const Json& command, const char* key) {
  const Json* value = json::find(command, key);
  if (!value || !value->is_string()) {
    throw InvalidArgumentError(QStringLiteral("falta o texto \"") + QString::fromLatin1(key) + QStringLiteral("\""));
  }
  return fromUtf8(value->get_ref<const std::string&>());
}

// Starting from an array makes an empty list come out as [] and not as null.
Json keysJson(const QStringList& keys) {
  Json list = Json::array();
  for (const QString& key : keys) list.push_back(toUtf8(key));
  return list;
}

// For arguments that may be left out: a value of the wrong type counts as absent and raises no
// error.
std::optional<QString> optionalText(const Json& command, const char* key) {
  const Json* value = json::find(command, key);
  if (!value || !value->is_string()) return std::nullopt;
  return fromUtf8(value->get_ref<const std::string&>());
}

// Only whole JSON numbers count: 30 is read, while 30.0 and "30" are treated as absent.
std::optional<qint64> optionalInteger(const Json& command, const char* key) {
  const Json* value = json::find(command, key);
  if (!value || !value->is_number_integer()) return std::nullopt;
  return value->get<qint64>();
}

// Turns a group action's false result into an error, so a refused change cannot look like an empty
// successful reply.
void requireDone(bool done) {
  if (!done) throw WrongStateError(QStringLiteral("Ação de grupo recusada"));
}

Json entry(const QString& account, const QString& name) {
  return Json{{"account", toUtf8(account)}, {"name", toUtf8(name)}};
}

}  // namespace

// The name and the command are copies, since the coroutine outlives the call that started it and
// references to them could dangle. The service must outlive the first wait; after that the guarded
// pointer tells whether it is still there.
QCoro::Task<std::optional<Json>> dispatchContactCommand(BrindamelService& s, std::string name, Json command) {
  QPointer<BrindamelService> alive(&s);
  if (name == "my_link") {
    const std::optional<QString> link = s.contactCard().getMyContactLink();
    if (!link) throw WrongStateError(QStringLiteral("Conta ainda não carregada"));
    co_return Json{{"link", toUtf8(*link)}};
  }
  if (name == "add_contact") {
    // The link is parsed first and nothing is added unless that succeeds.
    const std::optional<ContactPreview> preview = s.contactCard().previewContact(text(command, "link"));
    if (!preview) {
      throw InvalidArgumentError(QStringLiteral("Isso não é um contato do Brindamel (QR, link ou chave inválidos)."));
    }
    const Json* nickname = json::find(command, "nickname");
    // Without a nickname, or with one that is not a string, an empty one is passed.
    s.contactCard().addContactFromPreview(
        *preview, nickname && nickname->is_string() ? fromUtf8(nickname->get<std::string>()) : QString());
    co_return Json{{"account", toUtf8(preview->accountId)}};
  }
  if (name == "phrase") {
    const QString phrase = s.contactCard().getMyRecoveryPhrase();
    if (phrase.isEmpty()) throw WrongStateError(QStringLiteral("Conta ainda não carregada"));
    co_return Json{{"phrase", toUtf8(phrase)}};
  }
  if (name == "restore") {
    auto restore = s.contactCard().setupRestoreAccount(text(command, "phrase"), text(command, "name"));
    const bool restored = co_await std::move(restore);
    // The pointer is tested before the service's key is read below. A service that went away and a
    // phrase that was refused give the same error.
    if (!alive || !restored) throw InvalidArgumentError(QStringLiteral("Frase de recuperação inválida."));
    co_return Json{{"account", toUtf8(s.accountKey())}};
  }
  if (name == "contacts") {
    Json list = Json::array();
    for (const Contact& contact : s.contactsByKey) list.push_back(entry(contact.peerId, contact.displayName()));
    co_return Json{{"contacts", list}};
  }
  if (name == "requests") {
    Json list = Json::array();
    for (const Conversation& conversation : s.requests().messageRequests()) {
      list.push_back(entry(conversation.id, s.requests()._strangerName(conversation.id)));
    }
    co_return Json{{"requests", list}};
  }
  if (name == "accept_request") {
    s.requests().acceptMessageRequest(text(command, "account"));
    co_return Json::object();
  }
  // Answered once the list is stored, so that a driver that kills the program right after the
  // answer finds the change there on its return.
  if (name == "block" || name == "unblock") {
    if (name == "block") s.requests().blockAccount(text(command, "account"));
    else s.requests().unblockAccount(text(command, "account"));
    auto save = s.persistence()._saveSettings();
    co_await std::move(save);
    // The account can close during the save; the driver then gets an error instead of a success.
    if (!alive) throw WrongStateError(QStringLiteral("Conta encerrada"));
    co_return Json::object();
  }
  if (name == "contacts_only") {
    const Json* value = json::find(command, "value");
    // There is no default here: a missing value would otherwise change the setting without anyone
    // asking for it.
    if (!value || !value->is_boolean()) throw InvalidArgumentError(QStringLiteral("falta o valor \"value\""));
    s.requests().setContactsOnly(value->get<bool>());
    co_return Json::object();
  }
  if (name == "reset_link") {
    s.requests().resetMyContactLink();
    co_return Json::object();
  }
  if (name == "group_create") {
    QStringList members;
    // A missing list gives a group request with no members, and entries that are not strings are
    // dropped: ["a", 3, "b"] becomes a and b.
    if (const Json* list = json::find(command, "members"); list && list->is_array()) {
      for (const Json& key : *list) {
        if (key.is_string()) members.append(fromUtf8(key.get<std::string>()));
      }
    }
    auto create = s.groupsPart().createGroup(text(command, "name"), members, std::nullopt);
    const std::optional<Group> group = co_await std::move(create);
    // The group may be absent because none was made or because the service is gone, so both are
    // tested before the id is read.
    if (!alive || !group) throw WrongStateError(QStringLiteral("Conta ainda não carregada"));
    co_return Json{{"group_id", toUtf8(group->id)}};
  }
  if (name == "group_add" || name == "group_kick" || name == "group_promote") {
    const QString groupId = text(command, "group_id");
    const QString account = text(command, "account");
    // The last choice is the promotion, reached by elimination. A name added to the condition
    // above needs its own choice here, or it would promote the account.
    auto change = name == "group_add"    ? s.groupsPart().addGroupMember(groupId, account)
                  : name == "group_kick" ? s.groupsPart().kickGroupMember(groupId, account)
                                         : s.groupsPart().promoteGroupAdmin(groupId, account);
    // Nothing of the service is read after this wait, so the guarded pointer needs no test.
    requireDone(co_await std::move(change));
    co_return Json::object();
  }
  if (name == "group_rename") {
    auto rename = s.groupsPart().updateGroupInfo(text(command, "group_id"), text(command, "name"), std::nullopt);
    requireDone(co_await std::move(rename));
    co_return Json::object();
  }
  if (name == "group_leave") {
    auto leave = s.groupsPart().leaveGroup(text(command, "group_id"));
    // The action gives no result to check, so the reply says that it ended, not what it changed.
    co_await std::move(leave);
    co_return Json::object();
  }
  if (name == "group_send") {
    const QString groupId = text(command, "group_id");
    const auto group = s.groupsById.constFind(groupId);
    // An unknown group and one this account was removed from are refused before any file is read
    // or uploaded. The iterator is not used past this line, as the upload below suspends and the
    // table may change meanwhile.
    if (group == s.groupsById.cend() || group->isKicked) throw WrongStateError(QStringLiteral("Ação de grupo recusada"));
    GroupMessageOptions options;
    if (const Json* path = json::find(command, "file"); path && path->is_string()) {
      QFile file(fromUtf8(path->get<std::string>()));
      if (!file.open(QIODevice::ReadOnly)) throw InvalidArgumentError(QStringLiteral("Arquivo ilegível: ") + file.fileName());
      options.mediaBytes = file.readAll();
      // Only the last part of the path goes with the message: "/tmp/a/foto.png" is sent as
      // "foto.png".
      options.attachmentName = QFileInfo(file.fileName()).fileName();
      options.attachmentType = optionalText(command, "attachment_type").value_or(QStringLiteral("document"));
      // As the chat screen does: a larger file goes up as a blob first.
      if (options.mediaBytes->size() > kInlineAttachmentBytes) {
        auto upload = s.blobs().uploadLargeAttachment(*options.mediaBytes);
        options.blob = co_await std::move(upload);
        // The lines below read the service's conversations and send through it, so it must still
        // exist after the upload. The path without an upload never suspends and needs no such
        // test.
        if (!alive) throw WrongStateError(QStringLiteral("Conta encerrada"));
      }
    }
    options.isViewOnce = command.value("view_once", false);
    options.expiresInSeconds = optionalInteger(command, "expires");
    options.mediaDurationSeconds = optionalInteger(command, "duration");
    // A reply to an id that is not in the group's conversation is no error: the reply fields stay
    // unset and the message goes out without a quote.
    if (const std::optional<QString> replyTo = optionalText(command, "reply_to")) {
      const auto conversation = s.conversationsByKey.constFind(QStringLiteral("group_") + groupId);
      if (conversation != s.conversationsByKey.cend()) {
        for (const Message& m : conversation->messages) {
          // The scan goes on after a match, so if two messages had the same id the later one would
          // be quoted.
          if (m.id != *replyTo) continue;
          options.replyToId = m.id;
          // A message of this account is quoted as "Você"; another member's goes by its sender's
          // name, or by an empty one when none is stored.
          options.replyToSender = m.isMine ? QStringLiteral("Você") : m.senderDisplayName.value_or(QString());
          options.replyToText = m.previewText();
        }
      }
    }
    // The text must be given even beside a file, though it may be empty. Spaces at both ends are
    // removed: "  oi " is sent as "oi".
    const QString id = s.groupsPart().sendGroupMessage(groupId, text(command, "text").trimmed(), options);
    // An empty id is how a message that was not sent shows itself.
    if (id.isEmpty()) throw WrongStateError(QStringLiteral("Mensagem não enviada"));
    co_return Json{{"message_id", toUtf8(id)}};
  }
  if (name == "groups") {
    Json list = Json::array();
    // Groups this account was removed from are listed too, with "removed" set to true, so a driver
    // must look at that field and not just at the id.
    for (const Group& group : s.groupsById) {
      list.push_back(Json{{"id", toUtf8(group.id)}, {"name", toUtf8(group.name)}, {"epoch", group.epoch},
                          {"members", keysJson(group.memberPubkeys)}, {"admins", keysJson(group.adminPubkeys)},
                          {"removed", group.isKicked}});
    }
    co_return Json{{"groups", list}};
  }
  if (name == "delete_account") {
    // The service goes away with the account: nothing of it is read after this.
    auto deletion = AccountManager::instance().deleteActiveAccountEverywhere(std::nullopt);
    co_await std::move(deletion);
    co_return Json::object();
  }
  // No value means the name is not one of these commands, which differs from the empty object of a
  // command that succeeded with nothing to tell.
  co_return std::nullopt;
}

}  // namespace brindamel::peer

// Account backup: what goes into the encrypted file and how a file is merged back.
#include "services/brindamel_service/brindamel_service_persistence.h"

#include "core/errors.h"
#include "models/time_point.h"
#include "services/brindamel_service.h"
#include "services/brindamel_service/brindamel_service_protocol.h"

#include "utils/worker_task.h"

#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSet>

#include <algorithm>
#include <memory>

namespace brindamel {
namespace {

const QString kTooLarge = QStringLiteral("Este arquivo é grande demais para ser um backup (limite de 1 GB).");

// An absent timer and a timer of 0 both mean that the message stays, because value_or(0) makes
// them equal. One with a timer of 3600, or marked view-once, is left out: a copy in the file would
// outlive the message itself.
bool belongsInBackup(const Message& message) {
  return !message.isViewOnce && message.expiresInSeconds.value_or(0) == 0;
}

// The whole history is sealed and opened on a background worker, with a bridge of its own.
template <typename Work>
QCoro::Task<std::invoke_result_t<Work&, BrindamelFFI&>> withWorkerBridge(Work work) {
  // The bridge is opened inside the lambda, so it is created, used and destroyed within the
  // worker's run and the service's own bridge is never shared with it. The work is moved in, and
  // the lambda is mutable so that it can be called as a non-const object.
  return runOnWorker([work = std::move(work)]() mutable {
    const std::unique_ptr<BrindamelFFI> ffi = BrindamelFFI::openWorkerBridge();
    if (!ffi->isAvailable()) {
      throw WrongStateError(QStringLiteral("Biblioteca criptográfica nativa indisponível: ") +
                            ffi->loadError().value_or(QString()));
    }
    return work(*ffi);
  });
}

}  // namespace

// Gathers a copy of the account's state, then seals that copy on the worker. Reading the stored
// history is the one wait before the sealing; everything taken from the service's memory is read
// after it without another suspension, so messages, contacts, groups and profile belong to the
// same moment.
QCoro::Task<QByteArray> BrindamelServicePersistence::exportAccountBackup(bool includeMessages) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  if (!s.identity) throw WrongStateError(QStringLiteral("Conta bloqueada"));
  AccountBackup backup;
  if (includeMessages) {
    if (!s.repository) throw WrongStateError(QStringLiteral("Conta ainda não carregada"));
    // This copy of the shared pointer keeps the repository alive through the read, even if the
    // service goes away meanwhile.
    const auto repo = s.repository;
    const MessagesByConversation stored = co_await repo->readAllMessages();
    if (!alive) throw WrongStateError(QStringLiteral("Sessão encerrada"));
    std::map<QString, std::vector<Message>> merged;
    for (auto it = stored.cbegin(); it != stored.cend(); ++it) merged[it.key()] = it.value();
    // Messages loaded but not stored yet come after the stored ones, in their own order.
    for (const Conversation& conversation : s.conversationsByKey) {
      // The operator[] makes an empty list for a conversation that has nothing stored yet, so its
      // messages in memory are still picked up.
      std::vector<Message>& list = merged[conversation.id];
      QSet<QString> ids;
      for (const Message& message : list) ids.insert(message.id);
      for (const Message& message : conversation.messages) {
        // The stored copy wins over the one in memory. With m1 and m2 stored and m2 and m3 in
        // memory, the list becomes m1, m2, m3.
        if (!ids.contains(message.id)) list.push_back(message);
      }
    }
    for (auto& [key, list] : merged) {
      // Filtering after the merge covers both sources at once. A conversation left with no message
      // gets no entry in the file.
      std::erase_if(list, [](const Message& message) { return !belongsInBackup(message); });
      if (!list.empty()) backup.messages.emplace(key, std::move(list));
    }
  }
  Json profile = Json{{"username", toUtf8(s.username)}};
  if (s.avatarBase64) profile["avatar"] = toUtf8(*s.avatarBase64);
  backup.profile = profile;
  for (const Contact& contact : s.contactsByKey) backup.contacts.push_back(contact);
  for (const Group& group : s.groupsById) backup.groups.push_back(group);
  backup.settings = Json{{"mailbox_enabled", s.mailboxEnabled}};
  backup.created = fromMillis(s.nowMs());
  // The worker gets its own copies of the key and the seed and reads nothing from the service.
  // Nothing after the wait uses the service either, so no check of `alive` has to follow.
  auto sealing = withWorkerBridge([backup = std::move(backup), account = s.identity->publicId,
                                   seed = s.identity->secretSeedHex](BrindamelFFI& ffi) {
    return backup.seal(ffi, account, seed);
  });
  QByteArray sealed = co_await std::move(sealing);
  co_return sealed;
}

QCoro::Task<BackupImportSummary> BrindamelServicePersistence::importAccountBackupFile(QString path) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  if (!s.identity) throw WrongStateError(QStringLiteral("Conta bloqueada"));
  // Refuses an oversized file before any of it is read into memory. A missing file measures 0,
  // passes here and fails when the worker opens it.
  if (QFileInfo(path).size() > kMaxBackupBytes) throw BackupException(kTooLarge);
  auto reading = runOnWorker([path] {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw WrongStateError(QStringLiteral("não foi possível abrir o arquivo"));
    // The file may have grown since it was measured.
    QByteArray bytes = file.read(kMaxBackupBytes + 1);
    // An empty result from read() can mean an empty file or a failure, and only error() tells them
    // apart. A file that grew past the limit comes back one byte too long, which
    // importAccountBackup() then refuses.
    if (file.error() != QFileDevice::NoError) throw WrongStateError(QStringLiteral("não foi possível ler o arquivo"));
    return bytes;
  });
  QByteArray bytes = co_await std::move(reading);
  if (!alive) throw WrongStateError(QStringLiteral("Sessão encerrada"));
  auto import = importAccountBackup(std::move(bytes));
  BackupImportSummary summary = co_await std::move(import);
  co_return summary;
}

// Merges the file into the account rather than replacing it: what is already known stays unless
// the file holds something newer. All of it goes into memory first and is saved at the end, and
// the summary counts only what is new.
QCoro::Task<BackupImportSummary> BrindamelServicePersistence::importAccountBackup(QByteArray file) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  if (!s.identity) throw WrongStateError(QStringLiteral("Conta bloqueada"));
  if (file.size() > kMaxBackupBytes) throw BackupException(kTooLarge);
  // Copied before the wait, so that the account can be compared with the one that is current once
  // the file is open.
  const QString me = s.identity->publicId;
  auto opening = withWorkerBridge([file = std::move(file), me, seed = s.identity->secretSeedHex](BrindamelFFI& ffi) {
    return AccountBackup::open(ffi, file, me, seed);
  });
  const AccountBackup backup = co_await std::move(opening);
  if (!alive) throw WrongStateError(QStringLiteral("Sessão encerrada"));
  // Locked or switched while the file was opened: it must not land in another account.
  if (!s.identity || s.identity->publicId != me) throw WrongStateError(QStringLiteral("Conta bloqueada"));
  BackupImportSummary summary;

  for (const Contact& contact : backup.contacts) {
    // The account never becomes its own contact, and an entry whose key is malformed is skipped
    // without failing the import.
    if (contact.peerId == me || !BrindamelService::isAccountKey(contact.peerId)) continue;
    auto known = s.contactsByKey.find(contact.peerId);
    if (known == s.contactsByKey.end()) {
      s.contactsByKey.insert(contact.peerId, contact);
      _ensureContactConversation(contact);
      s._change().contacts = true;
      s._change().touchConversation(contact.peerId);
      ++summary.contactsAdded;
      continue;
    }
    // For a known contact only the device list may change; the rest of the local entry stays. The
    // list must verify against the contact's own key and supersede the one held, and it is written
    // to both the contact and the cache so that the two agree.
    const std::optional<SignedDeviceList> list =
        SignedDeviceList::verifyString(s.bridge, contact.deviceListJson, contact.peerId);
    if (list && list->supersedes(s.protocol()._deviceListOf(contact.peerId))) {
      known->deviceListJson = list->encode();
      s.deviceListCache.insert(contact.peerId, *list);
      s._change().contacts = true;
    }
  }

  for (const Group& group : backup.groups) {
    const auto known = s.groupsById.constFind(group.id);
    const bool isNew = known == s.groupsById.cend();
    // Only a higher epoch replaces a known group: with 5 held, a file's 4 or 5 is skipped and a 6
    // is taken. That replacement is not counted as an added group.
    if (!isNew && known->epoch >= group.epoch) continue;
    s.groupsById.insert(group.id, group);
    _ensureGroupConversation(group);
    s._change().groups = true;
    s._change().touchConversation(QString::fromUtf16(kGroupConversationPrefix) + group.id);
    if (isNew) ++summary.groupsAdded;
  }

  for (const auto& [key, messages] : backup.messages) {
    const auto existing = s.conversationsByKey.constFind(key);
    // The size is taken before the merge, because the count comes from the growth of the list and
    // not from the file: 10 messages before and 13 after add 3, even if the file held 8.
    const std::size_t before = existing == s.conversationsByKey.cend() ? 0 : existing->messages.size();
    s._noteMerge(key, messages);
    _addLoadedMessages(key, messages);
    auto conversation = s.conversationsByKey.find(key);
    if (conversation == s.conversationsByKey.end()) continue;
    // Imported messages may be older than those in memory, so the list is put back in time order.
    // The stable sort keeps messages with equal timestamps in the order they had.
    std::stable_sort(conversation->messages.begin(), conversation->messages.end(),
                     [](const Message& a, const Message& b) { return a.timestamp < b.timestamp; });
    // The sizes are unsigned, so without this test a list that did not grow could wrap the
    // subtraction to a huge number.
    if (conversation->messages.size() > before) summary.messagesAdded += int(conversation->messages.size() - before);
  }

  // The file's profile is used only while the name is empty or still the default one, so a name
  // already chosen survives the import. A picture already set also wins over the file's.
  if ((s.username.isEmpty() || s.username == QStringLiteral("Usuário")) && backup.profile) {
    const Json* name = json::find(*backup.profile, "username");
    const Json* avatar = json::find(*backup.profile, "avatar");
    if (name && name->is_string() && !name->get_ref<const std::string&>().empty()) {
      std::optional<QString> picture = s.avatarBase64;
      if (!picture && avatar && avatar->is_string()) picture = fromUtf8(avatar->get_ref<const std::string&>());
      auto update = updateMyProfile(fromUtf8(name->get_ref<const std::string&>()), picture);
      co_await std::move(update);
      if (!alive) co_return summary;
    }
  }

  // Each save can outlast the service, hence the check after each one. From here on a vanished
  // service ends the import with the summary and not with an error, since the merge has already
  // happened.
  co_await _saveContacts();
  if (!alive) co_return summary;
  co_await _saveGroups();
  if (!alive) co_return summary;
  co_await _saveMessages();
  if (!alive) co_return summary;
  // What the import named may have gone out with a notice raised while it saved: this last one
  // says only what kinds of things it touched.
  s._change().contacts = true;
  s._change().groups = true;
  s._notify();
  co_return summary;
}

}  // namespace brindamel

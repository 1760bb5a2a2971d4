/*
 * Keeps the open database of the current profile in a static slot and turns storage operations
 * into jobs for that database's worker. A caller gets the database through instance(), which
 * compares the slot with the current profile id, opens one when the slot is empty and throws when
 * it holds another profile's. The record, media, contact, group, vault and nonce wrappers put
 * their arguments in a closure and hand it to run(), which builds a DatabaseQueries over the
 * worker's connection and calls the closure with it. To change profile, closeCurrent() has to
 * empty the slot before instance() is called under the new id.
 */
#include "database/app_database.h"

#include "core/errors.h"
#include "database/connection/profile_files.h"
#include "database/profile_context.h"

// The wrappers below return the worker's task instead of awaiting it: g++ 12 destroys a lambda
// that is passed to a call inside a co_await expression twice, so none is ever written there.

namespace brindamel {
namespace {

// The static is built on the first call, not at program start, and is returned by reference
// because instance() and closeCurrent() both change the pointer in place.
std::shared_ptr<AppDatabase>& slot() {
  static std::shared_ptr<AppDatabase> open;
  return open;
}

const ProfileContext*& installedContext() {
  static const ProfileContext* context = nullptr;
  return context;
}

}  // namespace

// Keeps the bare pointer without owning it: currentProfileId() calls through it later, so the
// context has to stay alive while installed. Passing nullptr brings back the "p0" fallback.
void installProfileContext(const ProfileContext* context) { installedContext() = context; }

QString currentProfileId() {
  const ProfileContext* context = installedContext();
  return context != nullptr ? context->currentProfileId() : QStringLiteral("p0");
}

AppDatabase::AppDatabase(QString profileId, std::unique_ptr<DatabaseWorker> worker)
    : _profileId(std::move(profileId)), _worker(std::move(worker)) {}

// With "p1" in the slot, a call while "p1" is current returns that same object; a call while "p2"
// is current throws and leaves "p1" open.
std::shared_ptr<AppDatabase> AppDatabase::instance() {
  const QString current = currentProfileId();
  std::shared_ptr<AppDatabase>& open = slot();
  if (open && open->profileId() == current) return open;
  if (open) {
    throw WrongStateError(QStringLiteral("Banco do perfil ") + open->profileId() +
                          QStringLiteral(" ainda aberto: feche antes de trocar de conta"));
  }
  // The slot is assigned after connectProfileDatabase() has returned, so when opening throws it
  // stays empty and the next call tries again.
  open = std::make_shared<AppDatabase>(current, connectProfileDatabase(current));
  return open;
}

QCoro::Task<void> AppDatabase::closeCurrent() {
  // The slot is emptied before the await: an instance() call made while the close is under way
  // then finds no database, instead of getting one that is closing. The local pointer keeps the
  // object alive until its close has ended.
  std::shared_ptr<AppDatabase> database = std::move(slot());
  slot().reset();
  if (database) co_await database->close();
}

QCoro::Task<void> AppDatabase::close() { return _worker->close(); }

QCoro::Task<void> AppDatabase::upsertMessage(MessageRecord record) {
  // The closure owns the record because the job runs on the database thread, possibly after the
  // caller's own copy is gone.
  return run([record = std::move(record)](DatabaseQueries& q) { q.upsertMessage(record); });
}
QCoro::Task<std::vector<MessageRecord>> AppDatabase::getPaginatedMessages(QString conversationId) {
  return run([id = std::move(conversationId)](DatabaseQueries& q) { return q.getPaginatedMessages(id); });
}
QCoro::Task<void> AppDatabase::deleteMessagesByIds(QStringList ids) {
  // An empty list runs no statement; the job then does nothing on the database thread.
  return run([ids = std::move(ids)](DatabaseQueries& q) {
    if (!ids.isEmpty()) q.deleteMessagesByIds(ids);
  });
}
QCoro::Task<void> AppDatabase::upsertMedia(QString rowId, QString data) {
  return run([rowId = std::move(rowId), data = std::move(data)](DatabaseQueries& q) { q.upsertMedia(rowId, data); });
}
QCoro::Task<std::optional<QString>> AppDatabase::getMedia(QString rowId) {
  return run([rowId = std::move(rowId)](DatabaseQueries& q) { return q.getMedia(rowId); });
}
QCoro::Task<void> AppDatabase::deleteMedia(QString rowId) {
  return run([rowId = std::move(rowId)](DatabaseQueries& q) { q.deleteMedia(rowId); });
}
QCoro::Task<std::vector<ContactRecord>> AppDatabase::getAllContacts() {
  return run([](DatabaseQueries& q) { return q.getAllContacts(); });
}
QCoro::Task<void> AppDatabase::upsertContact(ContactRecord record) {
  return run([record = std::move(record)](DatabaseQueries& q) { q.upsertContact(record); });
}
QCoro::Task<void> AppDatabase::deleteContact(QString key) {
  return run([key = std::move(key)](DatabaseQueries& q) { q.deleteContact(key); });
}
QCoro::Task<std::vector<GroupRecord>> AppDatabase::getAllGroups() {
  return run([](DatabaseQueries& q) { return q.getAllGroups(); });
}
QCoro::Task<void> AppDatabase::upsertGroup(GroupRecord record) {
  return run([record = std::move(record)](DatabaseQueries& q) { q.upsertGroup(record); });
}
QCoro::Task<void> AppDatabase::deleteGroup(QString id) {
  return run([id = std::move(id)](DatabaseQueries& q) { q.deleteGroup(id); });
}
QCoro::Task<void> AppDatabase::setVaultValue(QString key, QString value) {
  return run([key = std::move(key), value = std::move(value)](DatabaseQueries& q) { q.setVaultValue(key, value); });
}
QCoro::Task<std::optional<QString>> AppDatabase::getVaultValue(QString key) {
  return run([key = std::move(key)](DatabaseQueries& q) { return q.getVaultValue(key); });
}
QCoro::Task<void> AppDatabase::deleteVaultKey(QString key) {
  return run([key = std::move(key)](DatabaseQueries& q) { q.deleteVaultKey(key); });
}
QCoro::Task<QMap<QString, QString>> AppDatabase::getVaultValuesWithPrefix(QString prefix) {
  return run([prefix = std::move(prefix)](DatabaseQueries& q) { return q.getVaultValuesWithPrefix(prefix); });
}
QCoro::Task<void> AppDatabase::deleteVaultKeysWithPrefix(QString prefix) {
  return run([prefix = std::move(prefix)](DatabaseQueries& q) { q.deleteVaultKeysWithPrefix(prefix); });
}
QCoro::Task<void> AppDatabase::insertSeenNonce(QString nonce, std::int64_t expiresAtMs) {
  return run([nonce = std::move(nonce), expiresAtMs](DatabaseQueries& q) { q.insertSeenNonce(nonce, expiresAtMs); });
}
QCoro::Task<QMap<QString, std::int64_t>> AppDatabase::getSeenNonces(std::int64_t nowMs) {
  return run([nowMs](DatabaseQueries& q) { return q.getSeenNonces(nowMs); });
}
QCoro::Task<void> AppDatabase::pruneSeenNonces(std::int64_t nowMs) {
  return run([nowMs](DatabaseQueries& q) { q.pruneSeenNonces(nowMs); });
}
QCoro::Task<void> AppDatabase::clearAllData() {
  return run([](DatabaseQueries& q) { q.clearAllData(); });
}
QCoro::Task<void> AppDatabase::clearUserData(QStringList extraVaultKeys) {
  return run([keys = std::move(extraVaultKeys)](DatabaseQueries& q) { q.clearUserData(keys); });
}

}  // namespace brindamel

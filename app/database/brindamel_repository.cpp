/*
 * Translates between messages, contacts and groups in memory and rows of the current profile's
 * database, encrypting sensitive fields on the way in and decrypting them on the way out. Loading
 * leaves a print, a hash of the item, for what was read. A later sync compares the items handed in
 * with those prints, writes the ones that differ and deletes rows whose print is held but whose
 * item is absent, so a sync needs the whole list and not just the changes. Operations passed to
 * _serial run one after another, and a counter of message changes tells whether a prefetched load
 * may still be used.
 */
#include "database/brindamel_repository.h"

#include "database/at_rest_cipher.h"
#include "database/records.h"
#include "models/message_status.h"
#include "utils/worker_task.h"

#include <QCoro/QCoroFuture>
#include <QDebug>
#include <QHash>
#include <QPromise>
#include <QThread>
#include <QThreadPool>
#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <deque>
#include <exception>
#include <memory>
#include <type_traits>

namespace brindamel {
namespace {

// These strings are the keys under which values lie in the vault table: changing one leaves what a
// profile has already saved under the old key unread.
const QString kSettingsKey = QStringLiteral("app_settings_v1");
const QString kRequestsKey = QStringLiteral("message_requests_v1");
const QString kGroupEpochsKey = QStringLiteral("group_epochs_v1");
// The creators' proofs of the groups, by group id: {"salt", "sig"}.
const QString kGroupProofsKey = QStringLiteral("group_proofs_v1");
const QString kUsernameKey = QStringLiteral("my_username");
const QString kAvatarKey = QStringLiteral("my_avatar_base64");
const QString kProfileTsKey = QStringLiteral("my_profile_ts");
const QString kBlobRefPrefix = QStringLiteral("blobref:");

std::shared_ptr<BrindamelRepository>& cached() {
  static std::shared_ptr<BrindamelRepository> repository;
  return repository;
}

QDateTime toDateTime(TimePoint time) { return QDateTime::fromMSecsSinceEpoch(toMillis(time)); }
TimePoint fromDateTime(const QDateTime& time) { return fromMillis(time.toMSecsSinceEpoch()); }

// Serialises fields with a tag per kind, so "absent" and "empty" never print alike.
class PrintBuilder {
 public:
  // The length comes before the text, so neighbouring fields cannot run together: "ab" then "c"
  // gives s2:ab s1:c, while "a" then "bc" gives s1:a s2:bc. The text goes in as raw UTF-16, two
  // bytes for each unit that size() counts.
  PrintBuilder& add(const QString& text) {
    _bytes.append('s').append(QByteArray::number(text.size())).append(':');
    _bytes.append(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
    return *this;
  }
  PrintBuilder& add(const std::optional<QString>& text) {
    if (!text) {
      _bytes.append('n');
      return *this;
    }
    return add(*text);
  }
  // The semicolon ends the digits, which have no length in front: 1 then 23 gives "i1;i23;", and
  // 12 then 3 gives "i12;i3;".
  PrintBuilder& add(std::int64_t number) {
    _bytes.append('i').append(QByteArray::number(number)).append(';');
    return *this;
  }
  PrintBuilder& add(const std::optional<std::int64_t>& number) {
    if (!number) {
      _bytes.append('n');
      return *this;
    }
    return add(*number);
  }
  // The seed is fixed at 0, so the same fields give the same number whenever they are hashed in
  // this process. Prints are compared only with one another, in memory.
  std::uint64_t print() const { return qHashBits(_bytes.constData(), static_cast<size_t>(_bytes.size()), 0); }

 private:
  QByteArray _bytes;
};

// Hashes the compact text of the JSON. Json keeps keys in the order they were inserted, so the
// same fields written in another order would give another print and cause a needless rewrite.
std::uint64_t jsonPrint(const Json& json) {
  const std::string text = json.dump();
  return qHashBits(text.data(), text.size(), 0);
}

QString jsonText(const Json& json) { return QString::fromStdString(json.dump()); }

// With exceptions off, the parser reports malformed text as a discarded value, which becomes
// nullopt here. The text "null" does parse, so callers still have to check the kind of the value
// they get.
std::optional<Json> parseJson(const QString& text) {
  Json value = Json::parse(text.toStdString(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Anything but an array gives an empty list, and items that are not texts are skipped: ["a", 1,
// "b"] gives "a", "b".
QStringList textList(const QString& text) {
  QStringList out;
  const std::optional<Json> value = parseJson(text);
  if (!value || !value->is_array()) return out;
  for (const Json& item : *value) {
    if (item.is_string()) out << QString::fromStdString(item.get<std::string>());
  }
  return out;
}

// The profile key for a worker that decrypts; a locked vault gives the error that decrypting
// on this thread would give.
std::shared_ptr<const AtRestKey> readingKey() {
  try {
    return atRestCipher().currentKey();
  } catch (const WrongStateError&) {
    throw WrongStateError(QStringLiteral("Cofre bloqueado"));
  }
}

// An attachment's at-rest value: its base64 text, encrypted. Runs on a worker.
QByteArray encryptMedia(const AtRestKey& key, const QByteArray& bytes) { return key.encryptUtf8(bytes.toBase64()); }

Json jsonList(const QStringList& list) {
  Json out = Json::array();
  for (const QString& item : list) out.push_back(item.toStdString());
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Prints of message rows

namespace {

// The order that find(), set(), setMany() and remove() depend on: _entries stays sorted by id with
// one entry per id, which is what makes the binary searches valid.
bool idBefore(const MessagePrintList::Entry& entry, const QString& id) { return entry.id < id; }

}  // namespace

// The search stops at the first entry whose id is not smaller than the one wanted, so the id still
// has to be compared: looking for "b" among "a" and "c" stops at "c".
std::optional<std::uint64_t> MessagePrintList::find(const QString& id) const {
  const auto it = std::lower_bound(_entries.cbegin(), _entries.cend(), id, idBefore);
  if (it == _entries.cend() || it->id != id) return std::nullopt;
  return it->print;
}

void MessagePrintList::set(const QString& id, std::uint64_t print) {
  const auto it = std::lower_bound(_entries.cbegin(), _entries.cend(), id, idBefore);
  // The position is taken as an index because the non-const access below may make the list copy
  // its shared data, after which the iterator would point into the old block.
  const qsizetype at = it - _entries.cbegin();
  if (it != _entries.cend() && it->id == id) {
    // An equal print writes nothing, since _entries[at] alone would already copy a list that is
    // shared with another holder.
    if (it->print != print) _entries[at].print = print;
    return;
  }
  _entries.insert(at, Entry{id, print});
}

// Merges a batch in one pass instead of inserting entry by entry, which would shift the tail of
// the list each time. Holding a:1, c:3 and given c:9, b:2, c:4, the sort gives b:2, c:9, c:4, the
// collapse leaves b:2, c:4, and the merge gives a:1, b:2, c:4.
void MessagePrintList::setMany(std::vector<Entry> entries) {
  if (entries.empty()) return;
  // The last print of an id wins: a stable sort keeps their order, and the last one is kept.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
  std::vector<Entry> added;
  added.reserve(entries.size());
  for (Entry& entry : entries) {
    if (!added.empty() && added.back().id == entry.id) {
      added.back().print = entry.print;
    } else {
      added.push_back(std::move(entry));
    }
  }
  QList<Entry> merged;
  merged.reserve(_entries.size() + static_cast<qsizetype>(added.size()));
  auto old = _entries.cbegin();
  for (Entry& entry : added) {
    while (old != _entries.cend() && old->id < entry.id) merged.push_back(*old++);
    // The held entry with the same id is stepped over, so the new print takes its place and the id
    // stays unique.
    if (old != _entries.cend() && old->id == entry.id) ++old;
    merged.push_back(std::move(entry));
  }
  while (old != _entries.cend()) merged.push_back(*old++);
  _entries = std::move(merged);
}

void MessagePrintList::remove(const QString& id) {
  const auto it = std::lower_bound(_entries.cbegin(), _entries.cend(), id, idBefore);
  if (it != _entries.cend() && it->id == id) _entries.removeAt(it - _entries.cbegin());
}

// ---------------------------------------------------------------------------------------------
// Instance, chain, cipher

std::shared_ptr<BrindamelRepository> BrindamelRepository::instance() {
  // The cached repository is kept as long as it belongs to the database now open. After a change
  // of profile AppDatabase::instance() gives another object, and a fresh repository starts without
  // the prints and row sets of the previous profile. An error from AppDatabase::instance() passes
  // through and leaves the cache as it was.
  std::shared_ptr<AppDatabase> database = AppDatabase::instance();
  std::shared_ptr<BrindamelRepository>& repository = cached();
  if (!repository || repository->database() != database) repository = std::make_shared<BrindamelRepository>(database);
  return repository;
}

// The tail starts as a finished future, so the first serial operation has nothing to wait for.
BrindamelRepository::BrindamelRepository(std::shared_ptr<AppDatabase> database)
    : _database(std::move(database)), _tail(QtFuture::makeReadyFuture()) {}

// Builds the row key shared by the message and media tables: conversation "abc" and message "m1"
// give "abc|m1". messageIdIn() takes it apart again, so the two have to change together.
QString BrindamelRepository::messageRowId(const QString& conversationId, const QString& messageId) {
  return conversationId + QLatin1Char('|') + messageId;
}

// Runs operations one at a time in the order of the calls. Each call takes the current tail as the
// one to wait for and puts its own unfinished future in its place before it first suspends, so a
// third caller waits for the second and not for the first. The closure is a parameter of the
// coroutine and therefore lives in its frame for as long as the operation does.
template <typename F>
auto BrindamelRepository::_serial(F operation) -> decltype(operation()) {
  QFuture<void> previous = _tail;
  auto mine = std::make_shared<QPromise<void>>();
  mine->start();
  _tail = mine->future();
  struct Release {
    std::shared_ptr<QPromise<void>> promise;
    // Finishing from a destructor releases the next operation also when this one throws; otherwise
    // everything queued behind it would wait for ever.
    ~Release() { promise->finish(); }
  } release{mine};
  if (!previous.isFinished()) co_await previous;
  co_return co_await operation();
}

// The cipher is looked up on each call and not kept, so a vault that has been locked since is
// noticed at once. Its errors go to the caller unchanged: sync code catches AtRestEncryptionError
// for a single row and lets a plain wrong-state error end the save.
QString BrindamelRepository::_enc(const QString& text) const { return atRestCipher().encryptData(text); }
std::optional<QString> BrindamelRepository::_encN(const std::optional<QString>& text) const {
  return text ? std::optional<QString>(_enc(*text)) : std::nullopt;
}
QString BrindamelRepository::_dec(const QString& text) const { return atRestCipher().decryptData(text); }
std::optional<QString> BrindamelRepository::_decN(const std::optional<QString>& text) const {
  return text ? std::optional<QString>(_dec(*text)) : std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Messages

namespace {

// A field missing from this print is a field whose change alone does not cause a rewrite, so a new
// stored column needs a line here as well. The attachment's bytes are left out on purpose:
// _savedMedia tracks them apart from the row. The conversation id is part of the print.
std::uint64_t messagePrint(const QString& conversationId, const Message& m) {
  PrintBuilder print;
  print.add(conversationId).add(m.senderId).add(m.senderDisplayName);
  // The picture goes in as its length and hash, which keeps a large text out of the buffer. An
  // absent picture adds two empty marks, so the number of fields stays the same in both cases.
  if (m.senderAvatar) {
    print.add(std::int64_t{m.senderAvatar->size()}).add(static_cast<std::int64_t>(qHash(*m.senderAvatar, 0)));
  } else {
    print.add(std::optional<QString>()).add(std::optional<QString>());
  }
  print.add(m.recipientId).add(m.content).add(toMillis(m.timestamp)).add(std::int64_t{m.isMine});
  print.add(QString::fromLatin1(toString(m.status).data(), static_cast<qsizetype>(toString(m.status).size())));
  print.add(m.attachmentType).add(m.attachmentName).add(m.mediaDurationSeconds).add(std::int64_t{m.isViewOnce});
  print.add(m.expiresInSeconds).add(std::int64_t{m.isOpened}).add(std::int64_t{m.hasMedia});
  print.add(std::int64_t{m.isEdited}).add(std::int64_t{m.isDeleted}).add(m.replyToId);
  return print.print();
}

// The message id inside a row id: what follows the conversation id and "|", or the whole row
// id for a row stored without them.
QString messageIdIn(const QString& conversationId, const QString& rowId) {
  // For conversation "abc" the prefix is 4 characters long: row "abc|m1" gives "m1", while row
  // "m7" does not match and comes back whole. Comparing the full prefix, and not searching for the
  // first "|", also works when a conversation id contains that character.
  const qsizetype prefix = conversationId.size() + 1;
  if (rowId.size() >= prefix && rowId.startsWith(conversationId) && rowId.at(prefix - 1) == QLatin1Char('|')) {
    return rowId.mid(prefix);
  }
  return rowId;
}

// One copy of each text that rows repeat (account keys, the conversation key, attachment
// kinds) for all the messages decoded together: every message shares it, and each row's own
// copy goes away with the row.
class TextPool {
 public:
  // QString shares its data between copies, so returning the stored one lets the caller's
  // duplicate be freed. Lookup is by content: two rows with equal sender keys end up holding the
  // same buffer.
  QString operator()(const QString& text) {
    auto it = _texts.constFind(text);
    if (it == _texts.cend()) it = _texts.insert(text);
    return *it;
  }
  // The optional fields share their box as well, not only the text inside it.
  OptionalText operator()(const std::optional<QString>& text) {
    if (!text) return std::nullopt;
    auto it = _optionals.constFind(*text);
    if (it == _optionals.cend()) {
      // The text goes through the plain pool first, so a value seen both as a required and as an
      // optional field still has one buffer.
      const QString shared = (*this)(*text);
      it = _optionals.insert(shared, OptionalText(shared));
    }
    return *it;
  }

 private:
  QSet<QString> _texts;
  QHash<QString, OptionalText> _optionals;
};

// Decodes a row with `decrypt`; any thread. `unreadable` tells whether its values did not open.
template <typename Decrypt>
Message decodeMessage(const MessageRecord& record, const Decrypt& decrypt, TextPool& pool, bool& unreadable) {
  QString content;
  std::optional<QString> attachmentName;
  std::optional<QString> senderName;
  std::optional<QString> senderAvatar;
  const auto decryptN = [&](const std::optional<QString>& value) {
    return value ? std::optional<QString>(decrypt(*value)) : std::nullopt;
  };
  unreadable = false;
  // The four values stand or fall together: when one does not open, the content becomes the
  // warning text and the three optional ones are dropped, so a message never shows a mix of real
  // and missing parts. Other errors, a locked vault among them, are not caught and end the whole
  // decoding.
  try {
    content = decrypt(record.content);
    attachmentName = decryptN(record.attachmentName);
    senderName = decryptN(record.senderDisplayName);
    senderAvatar = decryptN(record.senderAvatar);
  } catch (const AtRestDecryptionError&) {
    qDebug().noquote() << "[Repositório] Mensagem" << record.id << "não pôde ser decifrada";
    content = BrindamelRepository::kUnreadableText;
    attachmentName.reset();
    senderName.reset();
    senderAvatar.reset();
    unreadable = true;
  }
  // The warning text passes through the same decoding as real content.
  StoredContent stored = Message::decodeStoredContent(content);
  // Gives back the decrypted text at once, since the message is built from the decoded parts.
  content = QString();
  // Decided by the text and not by `unreadable`, so a row whose stored content is itself the
  // warning is treated the same way: it shows neither media nor an attachment kind.
  const bool warning = stored.text == BrindamelRepository::kUnreadableText;
  MessageOptions options;
  options.expiresInSeconds = record.expiresInSeconds;
  options.attachmentName = std::move(attachmentName);
  options.hasMedia = warning ? false : record.hasMedia;
  options.mediaDurationSeconds = record.mediaDurationSeconds;
  options.isViewOnce = record.isViewOnce;
  options.isOpened = record.isOpened;
  options.isEdited = stored.edited;
  options.isDeleted = stored.deleted;
  options.replyToId = std::move(stored.replyToId);
  options.replyToSender = std::move(stored.replyToSender);
  options.replyToText = std::move(stored.replyToText);
  Message message(messageIdIn(record.conversationId, record.id), pool(record.senderId), pool(record.recipientId),
                  std::move(stored.text), fromDateTime(record.timestamp), record.isMine,
                  messageStatusFromString(record.status.toStdString()), std::move(options));
  // A group's members publish their names and pictures with every message: one copy of each.
  message.senderDisplayName = pool(senderName);
  message.senderAvatar = pool(senderAvatar);
  if (!warning) message.attachmentType = pool(record.attachmentType);
  return message;
}

// One conversation's page, decoded.
struct DecodedPage {
  QString conversationId;
  std::vector<Message> messages;      // oldest first
  std::vector<std::uint64_t> prints;  // one per message
};

struct DecodedBatch {
  std::vector<DecodedPage> pages;
  QSet<QString> unreadable;  // row ids whose values did not open
  QSet<QString> readable;    // row ids that opened, among those asked about
};

// Decodes pages of rows under one key; any thread. Each page's rows are dropped as soon as the
// page is decoded. `known` names the rows whose readability the caller tracks.
DecodedBatch decodePages(const AtRestKey& key, std::vector<std::vector<MessageRecord>> pages,
                         const QSet<QString>& known) {
  DecodedBatch batch;
  batch.pages.reserve(pages.size());
  const auto decrypt = [&key](const QString& value) { return key.decrypt(value); };
  for (std::vector<MessageRecord>& rows : pages) {
    // The page's conversation id is read from its first row, so a page without rows has to be left
    // out before that.
    if (rows.empty()) continue;
    TextPool pool;
    DecodedPage page;
    page.conversationId = pool(rows.front().conversationId);
    page.messages.reserve(rows.size());
    page.prints.reserve(rows.size());
    for (const MessageRecord& record : rows) {
      bool unreadable = false;
      page.messages.push_back(decodeMessage(record, decrypt, pool, unreadable));
      // The print is made from the decoded message, not from the row: a later sync hashes that
      // same message, and while nothing in it has changed the two numbers agree and nothing is
      // written.
      page.prints.push_back(messagePrint(page.conversationId, page.messages.back()));
      if (unreadable) {
        batch.unreadable.insert(record.id);
      } else if (known.contains(record.id)) {
        batch.readable.insert(record.id);
      }
    }
    // Swapping with an empty vector releases the memory of the rows; clear() would keep the block
    // until the whole batch had ended.
    std::vector<MessageRecord>().swap(rows);
    batch.pages.push_back(std::move(page));
  }
  return batch;
}

// Conversations read and decoded together at start-up: at most 16 × 200 rows, so the rows in
// memory at any time stay a few megabytes whatever the size of the history.
constexpr qsizetype kLoadBatchConversations = 16;

// Batches decoded at the same time, each on its own worker, while the database reads the next.
int loadDecoders() { return std::clamp(QThread::idealThreadCount() - 1, 1, 4); }

// The thread that drives a prefetched load: apart from the pool its decoders run on.
QThreadPool* prefetchPool() {
  static QThreadPool* const pool = [] {
    static QThreadPool instance;
    // Its threads carry the name, apart from the global pool's in thread lists.
    instance.setObjectName(QStringLiteral("prefetch"));
    return &instance;
  }();
  return pool;
}

// The rows of every conversation's newest page, decoded in order; filled beside the UI loop.
struct RecentRead {
  // Batches stay in the order they were read. When `error` is set they have been cleared, so a
  // result is either complete or empty.
  std::vector<DecodedBatch> batches;
  std::exception_ptr error;
};

// Reads the batches on the database thread and decodes them on the global pool, as
// loadRecentMessages() does, waiting on futures instead of the UI loop; runs on its own thread
// so that the decoders it waits for never wait for a pool thread it holds.
RecentRead readRecentBeside(const std::shared_ptr<AppDatabase>& database, const std::shared_ptr<const AtRestKey>& key) {
  RecentRead read;
  std::deque<QFuture<DecodedBatch>> decoding;
  try {
    const QStringList conversationIds =
        database->submit([](DatabaseQueries& q) { return q.conversationIds(); }).takeResult();
    // With 40 conversations the loop starts at 0, 16 and 32 and reads batches of 16, 16 and 8,
    // since mid() stops at the end of the list.
    for (qsizetype start = 0; start < conversationIds.size(); start += kLoadBatchConversations) {
      const QStringList ids = conversationIds.mid(start, kLoadBatchConversations);
      std::vector<std::vector<MessageRecord>> pages = database
                                                          ->submit([ids](DatabaseQueries& q) {
                                                            std::vector<std::vector<MessageRecord>> pages;
                                                            pages.reserve(static_cast<std::size_t>(ids.size()));
                                                            for (const QString& id : ids) {
                                                              pages.push_back(q.getPaginatedMessages(id));
                                                            }
                                                            return pages;
                                                          })
                                                          .takeResult();
      // Limits how many batches are held undecoded. Taking the oldest first keeps the results in
      // reading order and makes the reader wait when the decoders fall behind. Counted before the
      // new batch is added, so at most loadDecoders() are in flight.
      while (decoding.size() >= static_cast<std::size_t>(loadDecoders())) {
        read.batches.push_back(decoding.front().takeResult());
        decoding.pop_front();
      }
      // The closure owns its rows and a share of the key, so it depends on nothing in this
      // function's frame. The set of known rows is empty because loadRecentMessages() accepts a
      // prefetch only while no unreadable rows are known.
      decoding.push_back(QtConcurrent::run([key, pages = std::move(pages)]() mutable {
        return decodePages(*key, std::move(pages), QSet<QString>());
      }));
    }
    while (!decoding.empty()) {
      read.batches.push_back(decoding.front().takeResult());
      decoding.pop_front();
    }
  } catch (...) {
    // The decoders still running own their rows; their results are not needed any more.
    for (QFuture<DecodedBatch>& pending : decoding) pending.waitForFinished();
    // A partial history must not pass for a whole one: the error is kept as a value, and the load
    // that finds it reads everything again.
    read.batches.clear();
    read.error = std::current_exception();
  }
  return read;
}

}  // namespace

// A load begun ahead of time, with the change count it started from. loadRecentMessages() compares
// that count with the present one to tell whether the rows may have changed since.
struct BrindamelRepository::RecentPrefetch {
  QFuture<RecentRead> read;
  std::uint64_t changes = 0;  // _messageChanges when it started
};

// Starts the start-up load early so that loadRecentMessages() finds it under way. It does nothing
// when a prefetch is already held or when prints or unreadable rows are known, because the load
// would refuse the result in those last two cases.
void BrindamelRepository::prefetchRecentMessages() {
  if (_recentPrefetch || _messagePrints || !_unreadableRows.isEmpty()) return;
  std::shared_ptr<const AtRestKey> key;
  try {
    key = readingKey();
  } catch (const std::exception&) {
    return;  // locked: the load reads when it runs
  }
  auto prefetch = std::make_shared<RecentPrefetch>();
  prefetch->changes = _messageChanges;
  // The closure holds shares of the database and the key instead of `this`, so the read can go on
  // after the prefetch is dropped or the repository is gone.
  prefetch->read = QtConcurrent::run(prefetchPool(), [database = _database, key] { return readRecentBeside(database, key); });
  _recentPrefetch = std::move(prefetch);
}

// Content, attachment name, sender name and picture are encrypted; ids, time, status, attachment
// kind and flags stay readable because queries select and order by columns. Reply data and the
// edited and deleted marks travel inside the encoded content. An encryption error leaves the
// record unbuilt and goes to the caller.
MessageRecord BrindamelRepository::_messageRecord(const QString& conversationId, const Message& m) const {
  MessageRecord r;
  r.id = messageRowId(conversationId, m.id);
  r.conversationId = conversationId;
  r.senderId = m.senderId;
  r.senderDisplayName = _encN(m.senderDisplayName);
  r.senderAvatar = _encN(m.senderAvatar);
  r.recipientId = m.recipientId;
  r.content = _enc(m.encodeStoredContent());
  r.timestamp = toDateTime(m.timestamp);
  r.isMine = m.isMine;
  const auto status = toString(m.status);
  r.status = QString::fromLatin1(status.data(), static_cast<qsizetype>(status.size()));
  r.attachmentType = m.attachmentType;
  r.attachmentName = _encN(m.attachmentName);
  r.mediaDurationSeconds = m.mediaDurationSeconds;
  r.isViewOnce = m.isViewOnce;
  r.expiresInSeconds = m.expiresInSeconds;
  r.isOpened = m.isOpened;
  r.hasMedia = m.hasMedia;
  return r;
}

// Drops what is remembered about one deleted row. A print left behind would make the next sync
// count the row as removed a second time, or skip the same message as already stored if it were
// handed in again.
void BrindamelRepository::_forgetRow(const QString& conversationId, const QString& rowId) {
  if (_messagePrints) {
    const auto prints = _messagePrints->find(conversationId);
    if (prints != _messagePrints->end()) {
      prints->remove(messageIdIn(conversationId, rowId));
      if (prints->isEmpty()) _messagePrints->erase(prints);
    }
  }
  _unreadableRows.remove(rowId);
  _savedMedia.remove(rowId);
}

// Tells whether these bytes are the ones last saved or loaded for the row. The length and then the
// buffer's address are compared first, so the usual case, a message still sharing the saved array,
// costs no scan; equal bytes in another buffer are still recognised.
bool BrindamelRepository::_isSavedMedia(const QString& rowId, const QByteArray& bytes) const {
  const auto saved = _savedMedia.constFind(rowId);
  if (saved == _savedMedia.cend() || saved->size() != bytes.size()) return false;
  return saved->constData() == bytes.constData() || *saved == bytes;
}

// The count goes up and the prefetch is dropped at the call itself, before the operation gets its
// turn in the queue, so a load that starts meanwhile already sees its prefetch as out of date.
// Returns how many messages were written or removed.
QCoro::Task<int> BrindamelRepository::syncMessages(MessagesByConversation conversations) {
  ++_messageChanges;
  _recentPrefetch.reset();  // no longer what is stored: let its memory go
  return _serial([this, conversations = std::move(conversations)]() { return _syncMessages(conversations); });
}

QCoro::Task<int> BrindamelRepository::_syncMessages(MessagesByConversation conversations) {
  // Works on a copy that replaces _messagePrints once the transaction has succeeded. If it throws,
  // the old prints stay and the next sync finds the same differences again.
  MessagePrints prints = _messagePrints.value_or(MessagePrints());
  // Message ids handed in, by conversation; they share the messages' texts.
  QHash<QString, QSet<QString>> seen;
  std::vector<MessageRecord> writes;
  std::vector<std::pair<QString, QByteArray>> newMedia;  // row id -> bytes whose row must be written
  QStringList mediaGone;                                  // rows whose media row is deleted
  QStringList mediaReleased;                              // bytes no longer in memory
  int count = 0;
  for (auto it = conversations.cbegin(); it != conversations.cend(); ++it) {
    const QString& conversationId = it.key();
    QSet<QString>& seenHere = seen[conversationId];
    seenHere.reserve(static_cast<qsizetype>(it.value().size()));
    // A snapshot from before the loop: comparisons use what was stored, while new prints go into
    // `prints`. The list shares its data with the map until the first change.
    const MessagePrintList known = prints.value(conversationId);
    for (const Message& message : it.value()) {
      // When an id occurs twice in a conversation, the first occurrence counts and the later ones
      // are ignored.
      if (seenHere.contains(message.id)) continue;
      seenHere.insert(message.id);
      // A row this device could not read keeps its ciphertext: the warning text in memory
      // must never replace it, nor its media.
      const std::uint64_t print = messagePrint(conversationId, message);
      const std::optional<std::uint64_t> stored = known.find(message.id);
      // A message without a held print also counts as changed, because an empty optional differs
      // from every number.
      const bool rowChanged = stored != print;
      const QString rowId = messageRowId(conversationId, message.id);
      if (!_unreadableRows.isEmpty() && _unreadableRows.contains(rowId)) {
        // The print still follows the message in memory, so the row remains known and is deleted
        // when the message is no longer handed in.
        if (rowChanged) prints[conversationId].set(message.id, print);
        continue;
      }
      if (rowChanged) {
        try {
          // The record is built before its print is set. Were the print set first, a value that
          // fails to encrypt would look saved and would not be tried again. The `continue` below
          // also leaves the attachment for the next sync.
          writes.push_back(_messageRecord(conversationId, message));
        } catch (const AtRestEncryptionError& error) {
          // Its print stays as it was, so the next save tries this message again.
          qDebug().noquote() << "[Repositório] Mensagem" << rowId << "não pôde ser cifrada; fica para o próximo salvamento:"
                             << error.message();
          continue;
        }
        prints[conversationId].set(message.id, print);
        // A changed message without media has its media row deleted. It cannot also be in
        // newMedia, which requires hasMedia, so the transaction never both writes and deletes the
        // same attachment.
        if (!message.hasMedia) mediaGone << rowId;
      }
      // The bytes are checked apart from the row: a picture that arrives for an unchanged message
      // is written without rewriting the message itself.
      const bool mediaChanged = message.hasMedia && message.mediaBytes && !_isSavedMedia(rowId, *message.mediaBytes);
      if (mediaChanged) newMedia.emplace_back(rowId, *message.mediaBytes);
      // The message still has media but no longer holds the bytes. The stored row stays; only the
      // copy in _savedMedia is let go, which would otherwise keep the buffer alive.
      if (message.hasMedia && !message.mediaBytes) mediaReleased << rowId;
      if (rowChanged || mediaChanged) ++count;
    }
  }
  // (conversation id, message id) of every row loaded or saved before and no longer handed in.
  std::vector<std::pair<QString, QString>> removedRows;
  QStringList removed;
  // Goes through the held prints, not the table: an older row that was never loaded has no print
  // and is left alone. A conversation absent from the argument has no `seen` entry, so each of its
  // known rows is removed, and an empty map removes every known row.
  for (auto it = prints.cbegin(); it != prints.cend(); ++it) {
    const auto seenHere = seen.constFind(it.key());
    for (const MessagePrintList::Entry& entry : it->entries()) {
      if (seenHere != seen.cend() && seenHere->contains(entry.id)) continue;
      removedRows.emplace_back(it.key(), entry.id);
      removed << messageRowId(it.key(), entry.id);
    }
  }
  for (const QString& rowId : mediaReleased) _savedMedia.remove(rowId);
  count += static_cast<int>(removed.size());
  // Nothing to write, but the prints may have moved on for unreadable rows, so they are kept
  // before returning.
  if (writes.empty() && newMedia.empty() && removed.isEmpty()) {
    _messagePrints = std::move(prints);
    co_return 0;
  }

  // Attachments are encrypted on a worker: tens of megabytes must not stop the UI loop.
  std::vector<std::pair<QString, QByteArray>> sealedMedia;
  QSet<QString> sealedRows;
  if (!newMedia.empty()) {
    // The key is taken before the worker starts, so the attachments are sealed under the profile
    // that is current now, and a locked vault ends the sync here, before the transaction.
    const std::shared_ptr<const AtRestKey> key = atRestCipher().currentKey();
    auto sealing = runOnWorker([key, newMedia]() {
      std::vector<std::pair<QString, std::optional<QByteArray>>> sealed;
      for (const auto& [rowId, bytes] : newMedia) {
        try {
          sealed.emplace_back(rowId, encryptMedia(*key, bytes));
        } catch (const AtRestEncryptionError&) {
          // An empty value marks an attachment that failed, so one bad item does not lose the rest
          // of the batch. It is left out of sealedRows and therefore not noted as saved.
          sealed.emplace_back(rowId, std::nullopt);
        }
      }
      return sealed;
    });
    for (auto& [rowId, value] : co_await std::move(sealing)) {
      if (value) {
        sealedRows.insert(rowId);
        sealedMedia.emplace_back(rowId, std::move(*value));
      } else {
        qDebug().noquote() << "[Repositório] Mídia de" << rowId << "não pôde ser cifrada; fica para o próximo salvamento";
      }
    }
  }
  // Rows, attachments and deletions go in one transaction, so a failure part way leaves the tables
  // as they were, in step with the prints that are then kept. The closure owns its data because it
  // runs on the database thread.
  auto task = _database->transaction([writes = std::move(writes), sealedMedia = std::move(sealedMedia), mediaGone,
                                      removed](DatabaseQueries& q) {
    for (const MessageRecord& record : writes) q.replaceMessage(record);
    for (const auto& [rowId, value] : sealedMedia) q.upsertMediaUtf8(rowId, value);
    for (const QString& rowId : mediaGone) q.deleteMedia(rowId);
    q.deleteMessagesByIds(removed);
  });
  co_await std::move(task);
  // From here on the rows are stored, and the remembered state is brought up to them.
  for (const QString& rowId : mediaGone) _savedMedia.remove(rowId);
  for (const auto& [rowId, bytes] : newMedia) {
    // An attachment that could not be sealed is not noted, so _isSavedMedia() stays false for it
    // and the next sync tries again.
    if (sealedRows.contains(rowId)) _savedMedia.insert(rowId, bytes);
  }
  for (const auto& [conversationId, messageId] : removedRows) {
    // find() and not [], which would create an empty list for a conversation whose entry has
    // already been erased in this loop.
    const auto here = prints.find(conversationId);
    if (here != prints.end()) {
      here->remove(messageId);
      if (here->isEmpty()) prints.erase(here);
    }
    const QString rowId = messageRowId(conversationId, messageId);
    _unreadableRows.remove(rowId);
    _savedMedia.remove(rowId);
  }
  _messagePrints = std::move(prints);
  co_return count;
}

// Gives the newest page of each conversation and replaces the held prints with those of the
// messages returned. Rows outside these pages get no print, so a later sync cannot take them for
// removed. A prefetched read is used when it still holds; otherwise the same batches are read
// here.
QCoro::Task<MessagesByConversation> BrindamelRepository::loadRecentMessages() {
  // Takes the prefetch out of the member, so it serves one load and its memory goes when this
  // coroutine ends.
  const std::shared_ptr<RecentPrefetch> prefetch = std::exchange(_recentPrefetch, nullptr);
  ++_messageChanges;
  if (prefetch) {
    // The count is compared after this wait, so a change made during the wait also makes the
    // result unusable. This load has added one itself: a prefetch started at 4 is taken when the
    // count is now 5, and refused at 6, when something else came between.
    co_await qCoro(prefetch->read).waitForFinished();
    // Taken only when nothing changed the stored messages, or what this repository knows of
    // them, since the read began.
    if (prefetch->changes + 1 == _messageChanges && !_messagePrints && _unreadableRows.isEmpty()) {
      // A prefetch that ended in an error is not reported: control falls through to the read
      // below, which raises an error of its own if the cause is still there.
      RecentRead read = prefetch->read.takeResult();
      if (!read.error) {
        MessagesByConversation out;
        MessagePrints prints;
        for (DecodedBatch& batch : read.batches) {
          for (DecodedPage& page : batch.pages) {
            std::vector<MessagePrintList::Entry> entries;
            entries.reserve(page.messages.size());
            for (std::size_t i = 0; i < page.messages.size(); ++i) {
              entries.push_back({page.messages[i].id, page.prints[i]});
            }
            prints[page.conversationId].setMany(std::move(entries));
            out[page.conversationId] = std::move(page.messages);
          }
          for (const QString& rowId : batch.unreadable) _unreadableRows.insert(rowId);
          // Frees the emptied pages of a batch before the next is moved over.
          std::vector<DecodedPage>().swap(batch.pages);
        }
        _messagePrints = std::move(prints);
        co_return out;
      }
    }
  }
  auto listing = _database->run([](DatabaseQueries& q) { return q.conversationIds(); });
  const QStringList conversationIds = co_await std::move(listing);
  MessagesByConversation out;
  MessagePrints prints;
  // An empty history still sets the prints, to an empty map: "loaded, nothing known" differs from
  // the unset state that lets a prefetch start.
  if (conversationIds.isEmpty()) {
    _messagePrints = std::move(prints);
    co_return out;
  }
  // Rows are read in batches of a few conversations and decrypted on workers while the
  // database reads the next batch: the UI loop stays free, and the rows of a batch are gone
  // once it is decoded, so the load's peak stays close to what the messages themselves need.
  const std::shared_ptr<const AtRestKey> key = readingKey();
  // The workers get their own copy, since the member set changes here while they run. They report
  // as readable only the rows named in it, which keeps that answer small.
  const QSet<QString> known = _unreadableRows;
  std::deque<QCoro::Task<DecodedBatch>> decoding;
  // Takes over one decoded batch at a time within this coroutine, so the maps need no lock. A row
  // that now opens leaves the unreadable set, and later syncs may write it again.
  const auto absorb = [&](DecodedBatch batch) {
    for (DecodedPage& page : batch.pages) {
      std::vector<MessagePrintList::Entry> entries;
      entries.reserve(page.messages.size());
      for (std::size_t i = 0; i < page.messages.size(); ++i) entries.push_back({page.messages[i].id, page.prints[i]});
      prints[page.conversationId].setMany(std::move(entries));
      out[page.conversationId] = std::move(page.messages);
    }
    for (const QString& rowId : batch.unreadable) _unreadableRows.insert(rowId);
    for (const QString& rowId : batch.readable) _unreadableRows.remove(rowId);
  };
  std::exception_ptr failure;
  try {
    for (qsizetype start = 0; start < conversationIds.size(); start += kLoadBatchConversations) {
      const QStringList ids = conversationIds.mid(start, kLoadBatchConversations);
      auto reading = _database->run([ids](DatabaseQueries& q) {
        std::vector<std::vector<MessageRecord>> pages;
        pages.reserve(static_cast<std::size_t>(ids.size()));
        for (const QString& id : ids) pages.push_back(q.getPaginatedMessages(id));
        return pages;
      });
      // One read is awaited per turn while batches from earlier turns are being decoded, so
      // reading and decoding overlap.
      std::vector<std::vector<MessageRecord>> pages = co_await std::move(reading);
      // Waits for the oldest batch when the limit is reached. With a limit of 3, the fourth batch
      // is queued once the first has been taken over.
      while (decoding.size() >= static_cast<std::size_t>(loadDecoders())) {
        QCoro::Task<DecodedBatch> first = std::move(decoding.front());
        decoding.pop_front();
        absorb(co_await std::move(first));
      }
      decoding.push_back(runOnWorker([key, known, pages = std::move(pages)]() mutable {
        return decodePages(*key, std::move(pages), known);
      }));
    }
    while (!decoding.empty()) {
      QCoro::Task<DecodedBatch> first = std::move(decoding.front());
      decoding.pop_front();
      absorb(co_await std::move(first));
    }
  } catch (...) {
    // The error is only noted here because a coroutine may not co_await inside a catch block; the
    // remaining workers are awaited below, and then it is thrown again.
    failure = std::current_exception();
  }
  if (failure) {
    // The workers still running hold this coroutine's results: let them end before it does.
    while (!decoding.empty()) {
      QCoro::Task<DecodedBatch> first = std::move(decoding.front());
      decoding.pop_front();
      try {
        co_await std::move(first);
      } catch (...) {
      }
    }
    std::rethrow_exception(failure);
  }
  // Set after the last batch, so a load that fails leaves the earlier prints in place.
  _messagePrints = std::move(prints);
  co_return out;
}

// Reads up to 100 messages before a point in time. Their prints are added to those held, so from
// then on a sync expects them among the messages handed in and would delete them if they were
// missing.
QCoro::Task<std::vector<Message>> BrindamelRepository::loadOlderMessages(QString conversationId, TimePoint before,
                                                                         std::optional<QString> beforeId) {
  ++_messageChanges;
  _recentPrefetch.reset();  // no longer what is stored: let its memory go
  return _serial([this, conversationId, before, beforeId]() {
    return _loadOlderMessages(conversationId, before, beforeId);
  });
}

QCoro::Task<std::vector<Message>> BrindamelRepository::_loadOlderMessages(QString conversationId, TimePoint before,
                                                                          std::optional<QString> beforeId) {
  // The limit is turned into stored whole seconds, the unit the queries compare with.
  const std::int64_t seconds = records::toStoredSeconds(toDateTime(before));
  const std::optional<QString> rowId =
      beforeId ? std::optional(messageRowId(conversationId, *beforeId)) : std::nullopt;
  // Several rows may fall in the same second, so the time alone does not say where the last page
  // ended. With a row id the query continues strictly from that row; without one it includes the
  // limit itself.
  auto task = _database->run([conversationId, seconds, rowId](DatabaseQueries& q) {
    return rowId ? q.messagesBefore(conversationId, seconds, *rowId, 100)
                 : q.messagesAtOrBefore(conversationId, seconds, 100);
  });
  std::vector<MessageRecord> rows = co_await std::move(task);
  std::vector<Message> out;
  out.reserve(rows.size());
  // The prints are copied after the await, so what changed while the query ran is included.
  MessagePrints prints = _messagePrints.value_or(MessagePrints());
  std::vector<MessagePrintList::Entry> entries;
  entries.reserve(rows.size());
  TextPool pool;
  // Puts the conversation's key in the pool first, so senders and recipients equal to it share
  // this copy.
  pool(conversationId);
  const auto decrypt = [this](const QString& value) { return _dec(value); };
  // The rows are walked backwards, which reverses the order of the query in the result.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    bool unreadable = false;
    Message message = decodeMessage(*it, decrypt, pool, unreadable);
    if (unreadable) {
      _unreadableRows.insert(it->id);
    } else {
      _unreadableRows.remove(it->id);
    }
    entries.push_back({message.id, messagePrint(conversationId, message)});
    out.push_back(std::move(message));
  }
  if (!entries.empty()) prints[conversationId].setMany(std::move(entries));
  _messagePrints = std::move(prints);
  co_return out;
}

// Reads the whole history for a caller that does not keep it as the current state: the prints stay
// untouched, so these rows do not become candidates for removal in the next sync. The set of
// unreadable rows is updated.
QCoro::Task<MessagesByConversation> BrindamelRepository::readAllMessages() {
  ++_messageChanges;
  _recentPrefetch.reset();  // no longer what is stored: let its memory go
  const std::shared_ptr<const AtRestKey> key = readingKey();
  auto task = _database->run([](DatabaseQueries& q) { return q.allMessagesByTime(); });
  std::vector<MessageRecord> rows = co_await std::move(task);
  // A whole history decrypts on a worker; only the bookkeeping of unreadable rows stays here.
  struct Decoded {
    MessagesByConversation messages;
    QSet<QString> unreadable;
    QSet<QString> readable;
  };
  auto decoding = runOnWorker([key, rows = std::move(rows)]() {
    Decoded decoded;
    TextPool pool;
    const auto decrypt = [&key](const QString& value) { return key->decrypt(value); };
    for (const MessageRecord& record : rows) {
      bool unreadable = false;
      // Rows arrive by time across all conversations; appending them in that order keeps each
      // conversation's messages in it too.
      decoded.messages[pool(record.conversationId)].push_back(decodeMessage(record, decrypt, pool, unreadable));
      (unreadable ? decoded.unreadable : decoded.readable).insert(record.id);
    }
    return decoded;
  });
  Decoded decoded = co_await std::move(decoding);
  _unreadableRows.unite(decoded.unreadable);
  for (const QString& rowId : decoded.readable) _unreadableRows.remove(rowId);
  co_return std::move(decoded.messages);
}

QCoro::Task<int> BrindamelRepository::deleteExpiredMessages() {
  ++_messageChanges;
  _recentPrefetch.reset();  // no longer what is stored: let its memory go
  return _serial([this]() { return _deleteExpiredMessages(); });
}

QCoro::Task<int> BrindamelRepository::_deleteExpiredMessages() {
  auto task = _database->run([](DatabaseQueries& q) { return q.expiringMessages(); });
  const std::vector<ExpiringRow> rows = co_await std::move(task);
  const std::int64_t nowSeconds = nowMillis() / 1000;
  std::vector<const ExpiringRow*> expiredRows;
  QStringList expired;
  for (const ExpiringRow& row : rows) {
    // With a stored time of 1000 and a lifetime of 60, the row is kept at 1060 and deleted from
    // 1061 on. A time still in the future gives a negative age and keeps the row.
    if (nowSeconds - row.seconds > row.lifetime) {
      // Points into `rows`, which stays unchanged until the coroutine ends.
      expiredRows.push_back(&row);
      expired << row.rowId;
    }
  }
  if (expired.isEmpty()) co_return 0;
  co_await _database->deleteMessagesByIds(expired);
  // Comes after the deletion, so a failed statement leaves the rows known.
  for (const ExpiringRow* row : expiredRows) _forgetRow(row->conversationId, row->rowId);
  co_return static_cast<int>(expired.size());
}

// Without a limit no time bound is passed on, and the whole conversation is selected. The limit is
// turned into seconds before queuing, so waiting for a turn does not move it.
QCoro::Task<void> BrindamelRepository::deleteConversationHistory(QString conversationId, std::optional<TimePoint> limit) {
  ++_messageChanges;
  _recentPrefetch.reset();  // no longer what is stored: let its memory go
  std::optional<std::int64_t> seconds;
  if (limit) seconds = records::toStoredSeconds(toDateTime(*limit));
  return _serial([this, conversationId, seconds]() { return _deleteRows(conversationId, seconds, std::nullopt); });
}

QCoro::Task<void> BrindamelRepository::deleteMessagesFrom(QString conversationId, QString senderAccountKey) {
  ++_messageChanges;
  _recentPrefetch.reset();  // no longer what is stored: let its memory go
  return _serial([this, conversationId, senderAccountKey]() {
    return _deleteRows(conversationId, std::nullopt, senderAccountKey);
  });
}

QCoro::Task<void> BrindamelRepository::_deleteRows(QString conversationId, std::optional<std::int64_t> limitSeconds,
                                                  std::optional<QString> sender) {
  // Selecting and deleting in one job means that no other job on the database thread can add or
  // change rows in between. The ids come back so that exactly the deleted rows are forgotten.
  auto task = _database->run([conversationId, limitSeconds, sender](DatabaseQueries& q) {
    const QStringList ids = q.messageIds(conversationId, limitSeconds, sender);
    q.deleteMessagesByIds(ids);
    return ids;
  });
  const QStringList ids = co_await std::move(task);
  for (const QString& rowId : ids) _forgetRow(conversationId, rowId);
}

// ---------------------------------------------------------------------------------------------
// Media

QCoro::Task<void> BrindamelRepository::saveMediaBytes(QString conversationId, QString messageId, QByteArray bytes) {
  ++_messageChanges;
  _recentPrefetch.reset();  // no longer what is stored: let its memory go
  const QString rowId = messageRowId(conversationId, messageId);
  // Taken before the first suspension: the bytes are sealed under the key that was current at the
  // call, even if the vault locks while the worker runs.
  const std::shared_ptr<const AtRestKey> key = atRestCipher().currentKey();
  auto sealing = runOnWorker([key, bytes]() { return encryptMedia(*key, bytes); });
  QByteArray value = co_await std::move(sealing);
  auto task = _database->run([rowId, value = std::move(value)](DatabaseQueries& q) { q.upsertMediaUtf8(rowId, value); });
  co_await std::move(task);
  // Noted once the row is stored, so the next sync finds these bytes already saved and does not
  // encrypt them again.
  _savedMedia.insert(rowId, bytes);
}

QCoro::Task<void> BrindamelRepository::deleteMedia(QString conversationId, QString messageId) {
  ++_messageChanges;
  _recentPrefetch.reset();  // no longer what is stored: let its memory go
  const QString rowId = messageRowId(conversationId, messageId);
  auto task = _database->deleteMedia(rowId);
  co_await std::move(task);
  _savedMedia.remove(rowId);
}

QCoro::Task<void> BrindamelRepository::saveBlobRef(QString conversationId, QString messageId, QString blobRefJson) {
  ++_messageChanges;
  _recentPrefetch.reset();  // no longer what is stored: let its memory go
  const QString rowId = messageRowId(conversationId, messageId);
  // The reference shares the media table with real attachments. The prefix tells them apart after
  // decryption: loadBlobRef() looks for it, and loadMedia() refuses a value that has it.
  co_await _database->upsertMedia(rowId, _enc(kBlobRefPrefix + blobRefJson));
  // The row no longer holds the bytes saved before. Were they still noted, a sync with those same
  // bytes would skip writing them and leave the reference in place.
  _savedMedia.remove(rowId);
}

QCoro::Task<std::optional<QString>> BrindamelRepository::loadBlobRef(QString conversationId, QString messageId) {
  const std::optional<QString> stored = co_await _database->getMedia(messageRowId(conversationId, messageId));
  if (!stored) co_return std::nullopt;
  try {
    const QString text = _dec(*stored);
    // Stored "blobref:{...}" comes back as "{...}". An ordinary attachment, a missing row and a
    // value that does not open all give nullopt.
    if (text.startsWith(kBlobRefPrefix)) co_return text.mid(kBlobRefPrefix.size());
  } catch (const AtRestDecryptionError&) {
  }
  co_return std::nullopt;
}

// Reads, decrypts and decodes an attachment, the last two on a worker because it may be large. A
// missing row, an unreadable value, a reference and damaged base64 all give nullopt; only the
// unreadable value is logged.
QCoro::Task<std::optional<QByteArray>> BrindamelRepository::loadMedia(QString conversationId, QString messageId) {
  const QString rowId = messageRowId(conversationId, messageId);
  const std::shared_ptr<const AtRestKey> key = readingKey();
  auto reading = _database->run([rowId](DatabaseQueries& q) { return q.getMediaUtf8(rowId); });
  std::optional<QByteArray> stored = co_await std::move(reading);
  if (!stored) co_return std::nullopt;
  enum class Outcome { bytes, unreadable, notBytes };
  auto opening = runOnWorker([key, stored = std::move(*stored)]() -> std::pair<Outcome, QByteArray> {
    QByteArray text;
    try {
      text = key->decryptUtf8(stored);
    } catch (const AtRestDecryptionError&) {
      return {Outcome::unreadable, {}};
    }
    // The decrypted value is UTF-8 bytes, so the prefix is compared as bytes as well, without
    // turning a large text into a QString.
    if (text.startsWith(kBlobRefPrefix.toLatin1())) return {Outcome::notBytes, {}};
    // Decoding stops at the first character outside the alphabet; the default would skip it and
    // return altered bytes as if they were right.
    auto decoded = QByteArray::fromBase64Encoding(std::move(text), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return {Outcome::notBytes, {}};
    return {Outcome::bytes, std::move(decoded.decoded)};
  });
  auto [outcome, bytes] = co_await std::move(opening);
  if (outcome == Outcome::unreadable) {
    qDebug().noquote() << "[Repositório] Mídia de" << messageId << "não pôde ser decifrada";
    co_return std::nullopt;
  }
  if (outcome != Outcome::bytes) co_return std::nullopt;
  // The service keeps these very bytes in the message: a later save does not write them again.
  _savedMedia.insert(rowId, bytes);
  co_return bytes;
}

// ---------------------------------------------------------------------------------------------
// Contacts and groups

ContactRecord BrindamelRepository::_contactRecord(const Contact& c) const {
  ContactRecord r;
  r.peerId = c.peerId;
  // An absent nickname is stored as an encrypted empty text, and loadContacts() turns an empty or
  // blank one back into absent.
  r.displayName = _enc(c.nickname.value_or(QString()));
  r.x25519PubkeyHex = c.x25519PubkeyHex;
  r.addedAt = toDateTime(c.addedAt);
  r.lastKnownIp = _encN(c.lastKnownIp);
  r.publicEndpoint = _encN(c.publicEndpoint);
  r.avatarBase64 = _encN(c.avatarBase64);
  r.deviceListJson = _encN(c.deviceListJson);
  // Fields without a column of their own travel in one encrypted JSON text under short keys, which
  // loadContacts() reads back by the same names. A contact with none of them gets no such text.
  if (c.profileName || c.profileTs != 0 || c.nicknameTs != 0 || c.presenceKey || c.inviteToken) {
    Json profile = Json::object();
    profile["n"] = c.profileName ? Json(c.profileName->toStdString()) : Json(nullptr);
    profile["ts"] = c.profileTs;
    if (c.nicknameTs > 0) profile["nts"] = c.nicknameTs;
    if (c.presenceKey) profile["pk"] = c.presenceKey->toStdString();
    if (c.inviteToken) profile["inv"] = c.inviteToken->toStdString();
    r.profileJson = _enc(jsonText(profile));
  }
  return r;
}

// The name, keys, member and admin lists and picture are encrypted; the id, kicked mark and
// creation time are not. The epoch and the creator's proof have no place in the record:
// _syncGroups() stores them in the vault.
GroupRecord BrindamelRepository::_groupRecord(const Group& g) const {
  GroupRecord r;
  r.id = g.id;
  r.name = _enc(g.name);
  r.groupKeyHex = _enc(g.groupKeyHex);
  r.creatorPubkey = _enc(g.creatorPubkey);
  r.membersJson = _enc(jsonText(jsonList(g.memberPubkeys)));
  r.adminsJson = _enc(jsonText(jsonList(g.adminPubkeys)));
  r.isKicked = g.isKicked;
  r.createdAt = toDateTime(g.createdAt);
  r.imageBase64 = _encN(g.imageBase64);
  return r;
}

QCoro::Task<int> BrindamelRepository::syncContacts(std::vector<Contact> contacts) {
  return _serial([this, contacts = std::move(contacts)]() { return _syncContacts(contacts); });
}

// Compares contacts with their prints, keyed by public key, and writes the differences in one
// transaction. A known contact that is not handed in is deleted, so the argument has to be the
// full list.
QCoro::Task<int> BrindamelRepository::_syncContacts(std::vector<Contact> contacts) {
  QMap<QString, std::uint64_t> prints = _contactPrints.value_or(QMap<QString, std::uint64_t>());
  QSet<QString> seen;
  std::vector<ContactRecord> writes;
  for (const Contact& contact : contacts) {
    // Marked as seen before encryption is tried, so a contact that fails to encrypt is not taken
    // for a removed one and keeps its stored row.
    seen.insert(contact.x25519PubkeyHex);
    const std::uint64_t print = jsonPrint(contact.toJson());
    if (prints.contains(contact.x25519PubkeyHex) && prints.value(contact.x25519PubkeyHex) == print) continue;
    try {
      writes.push_back(_contactRecord(contact));
    } catch (const AtRestEncryptionError& error) {
      qDebug().noquote() << "[Repositório] Contato" << contact.x25519PubkeyHex
                         << "não pôde ser cifrado; fica para o próximo salvamento:" << error.message();
      continue;
    }
    // Reached after the record was built: a contact skipped above keeps its old print, or none,
    // and is tried again next time.
    prints.insert(contact.x25519PubkeyHex, print);
  }
  QStringList removed;
  for (auto it = prints.cbegin(); it != prints.cend(); ++it) {
    if (!seen.contains(it.key())) removed << it.key();
  }
  const int count = static_cast<int>(writes.size() + removed.size());
  // No writes and no removals also mean that no print has changed, so the copy can be dropped.
  if (count == 0) co_return 0;
  auto task = _database->transaction([writes = std::move(writes), removed](DatabaseQueries& q) {
    for (const ContactRecord& record : writes) q.replaceContact(record);
    for (const QString& key : removed) q.deleteContact(key);
  });
  co_await std::move(task);
  // Removed keys leave the prints after the commit; left in, they would be counted and deleted
  // again at each sync.
  for (const QString& key : removed) prints.remove(key);
  _contactPrints = std::move(prints);
  co_return count;
}

// Loads the contacts and starts their prints anew. One that does not decrypt is left out of both
// the result and the prints, so the next sync, which deletes by print, leaves its stored row in
// place.
QCoro::Task<std::vector<Contact>> BrindamelRepository::loadContacts() {
  const std::vector<ContactRecord> rows = co_await _database->getAllContacts();
  std::vector<Contact> out;
  QMap<QString, std::uint64_t> prints;
  for (const ContactRecord& row : rows) {
    try {
      Contact contact;
      contact.peerId = row.peerId;
      contact.x25519PubkeyHex = row.x25519PubkeyHex;
      contact.addedAt = fromDateTime(row.addedAt);
      const QString nickname = _dec(row.displayName);
      // trimmed() is used for the test only: " Ana " keeps its spaces, while a blank text leaves
      // the nickname unset.
      if (!nickname.trimmed().isEmpty()) contact.nickname = nickname;
      if (row.profileJson) {
        const std::optional<Json> profile = parseJson(_dec(*row.profileJson));
        if (profile && profile->is_object()) {
          // A missing member or one of another kind gives nullopt, or 0 for the integers below, so
          // a text written without the newer keys still loads.
          const auto text = [&](const char* key) -> std::optional<QString> {
            const auto it = profile->find(key);
            if (it == profile->end() || !it->is_string()) return std::nullopt;
            return QString::fromStdString(it->get<std::string>());
          };
          const auto integer = [&](const char* key) -> std::int64_t {
            const auto it = profile->find(key);
            return it != profile->end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
          };
          contact.profileName = text("n");
          contact.profileTs = integer("ts");
          contact.nicknameTs = integer("nts");
          contact.presenceKey = text("pk");
          contact.inviteToken = text("inv");
        }
      }
      contact.lastKnownIp = _decN(row.lastKnownIp);
      contact.publicEndpoint = _decN(row.publicEndpoint);
      contact.avatarBase64 = _decN(row.avatarBase64);
      contact.deviceListJson = _decN(row.deviceListJson);
      // Hashes the contact as rebuilt from the row, which is what the next sync will compare if
      // nobody has edited it.
      prints.insert(contact.x25519PubkeyHex, jsonPrint(contact.toJson()));
      out.push_back(std::move(contact));
    } catch (const AtRestDecryptionError&) {
      qDebug().noquote() << "[Repositório] Contato" << row.x25519PubkeyHex << "não pôde ser decifrado; ignorado";
    }
  }
  _contactPrints = std::move(prints);
  co_return out;
}

// The nonces travel with the groups so that both reach the database in the same transaction.
QCoro::Task<int> BrindamelRepository::syncGroups(std::vector<Group> groups,
                                                 std::vector<std::pair<QString, std::int64_t>> seenNonces) {
  return _serial([this, groups = std::move(groups), seenNonces = std::move(seenNonces)]() {
    return _syncGroups(groups, seenNonces);
  });
}

QCoro::Task<int> BrindamelRepository::_syncGroups(std::vector<Group> groups,
                                                  std::vector<std::pair<QString, std::int64_t>> seenNonces) {
  QMap<QString, std::uint64_t> prints = _groupPrints.value_or(QMap<QString, std::uint64_t>());
  QSet<QString> seen;
  std::vector<GroupRecord> writes;
  // Built from every group handed in and not just the changed ones, because the two vault values
  // are replaced as a whole: a group left out would lose its epoch and proof.
  Json epochs = Json::object();
  Json proofs = Json::object();
  for (const Group& group : groups) {
    seen.insert(group.id);
    epochs[group.id.toStdString()] = group.epoch;
    if (group.creatorProof) {
      proofs[group.id.toStdString()] = Json{{"salt", toUtf8(group.creatorProof->salt)},
                                            {"sig", toUtf8(group.creatorProof->signature)}};
      // The first key digest and first signature are stored as a pair or not at all, and the first
      // members only along with them; loadGroups() applies the same condition.
      if (group.creatorProof->firstKeyDigest && group.creatorProof->firstSignature) {
        proofs[group.id.toStdString()]["firstKey"] = toUtf8(*group.creatorProof->firstKeyDigest);
        proofs[group.id.toStdString()]["firstSig"] = toUtf8(*group.creatorProof->firstSignature);
        if (group.creatorProof->firstMembers) {
          proofs[group.id.toStdString()]["firstMembers"] = json::textArray(*group.creatorProof->firstMembers);
        }
      }
    }
    const std::uint64_t print = jsonPrint(group.toJson());
    if (prints.contains(group.id) && prints.value(group.id) == print) continue;
    try {
      writes.push_back(_groupRecord(group));
    } catch (const AtRestEncryptionError& error) {
      qDebug().noquote() << "[Repositório] Grupo" << group.id << "não pôde ser cifrado; fica para o próximo salvamento:"
                         << error.message();
      continue;
    }
    // Set after the record was built, so a group that failed to encrypt is tried again by the next
    // sync.
    prints.insert(group.id, print);
  }
  QStringList removed;
  for (auto it = prints.cbegin(); it != prints.cend(); ++it) {
    if (!seen.contains(it.key())) removed << it.key();
  }
  const int count = static_cast<int>(writes.size() + removed.size());
  // With no group to write or remove, the epochs and proofs are not rewritten either; the nonces
  // still have to be stored, in a transaction of their own.
  if (count == 0) {
    if (!seenNonces.empty()) {
      // Made before it is awaited, as everywhere here: a closure made inside the co_await
      // expression is destroyed twice by this compiler.
      auto task = _database->transaction([seenNonces = std::move(seenNonces)](DatabaseQueries& q) {
        for (const auto& [nonce, expires] : seenNonces) q.insertSeenNonce(nonce, expires);
      });
      co_await std::move(task);
    }
    co_return 0;
  }
  // The table has no epoch column; the epochs ride along, encrypted, in the same transaction.
  const QString epochsValue = _enc(jsonText(epochs));
  const QString proofsValue = _enc(jsonText(proofs));
  auto task = _database->transaction([writes = std::move(writes), removed, epochsValue, proofsValue,
                                      seenNonces = std::move(seenNonces)](DatabaseQueries& q) {
    for (const auto& [nonce, expires] : seenNonces) q.insertSeenNonce(nonce, expires);
    for (const GroupRecord& record : writes) q.replaceGroup(record);
    for (const QString& id : removed) q.deleteGroup(id);
    q.setVaultValue(kGroupEpochsKey, epochsValue);
    q.setVaultValue(kGroupProofsKey, proofsValue);
  });
  co_await std::move(task);
  // The removed ids leave the prints, and the copy becomes current, only now that the transaction
  // has succeeded.
  for (const QString& id : removed) prints.remove(id);
  _groupPrints = std::move(prints);
  co_return count;
}

// Joins each group row with its epoch and proof from the vault. As with contacts, a group that
// does not decrypt is skipped and gets no print, so a sync does not delete its row.
QCoro::Task<std::vector<Group>> BrindamelRepository::loadGroups() {
  const std::vector<GroupRecord> rows = co_await _database->getAllGroups();
  const std::optional<QString> storedEpochs = co_await _database->getVaultValue(kGroupEpochsKey);
  const std::optional<QString> storedProofs = co_await _database->getVaultValue(kGroupProofsKey);
  // A missing, unreadable or malformed value becomes an empty object, so the groups still load,
  // with the default epoch and without a proof.
  auto readObject = [this](const std::optional<QString>& stored) {
    if (stored) {
      try {
        if (std::optional<Json> parsed = parseJson(_dec(*stored)); parsed && parsed->is_object()) return *parsed;
      } catch (const AtRestDecryptionError&) {
      }
    }
    return Json(Json::object());
  };
  const Json epochs = readObject(storedEpochs);
  const Json proofs = readObject(storedProofs);
  std::vector<Group> out;
  QMap<QString, std::uint64_t> prints;
  for (const GroupRecord& row : rows) {
    try {
      Group group;
      group.id = row.id;
      // textList() gives an empty list for malformed member JSON, so such a group loads without
      // members; only a decryption failure drops the group.
      group.memberPubkeys = textList(_dec(row.membersJson));
      group.adminPubkeys = textList(_dec(row.adminsJson));
      group.name = _dec(row.name);
      group.groupKeyHex = _dec(row.groupKeyHex);
      group.creatorPubkey = _dec(row.creatorPubkey);
      group.imageBase64 = _decN(row.imageBase64);
      group.isKicked = row.isKicked;
      group.createdAt = fromDateTime(row.createdAt);
      const auto epoch = epochs.find(row.id.toStdString());
      if (epoch != epochs.end() && epoch->is_number_integer()) group.epoch = epoch->get<std::int64_t>();
      if (const auto proof = proofs.find(row.id.toStdString()); proof != proofs.end() && proof->is_object()) {
        const auto salt = proof->find("salt");
        const auto sig = proof->find("sig");
        // The proof needs both the salt and the signature as texts; with either missing the group
        // has no proof at all.
        if (salt != proof->end() && sig != proof->end() && salt->is_string() && sig->is_string()) {
          group.creatorProof = GroupCreationProof{};
          group.creatorProof->salt = fromUtf8(salt->get<std::string>());
          group.creatorProof->signature = fromUtf8(sig->get<std::string>());
          const auto firstKey = proof->find("firstKey");
          const auto firstSig = proof->find("firstSig");
          if (firstKey != proof->end() && firstSig != proof->end() && firstKey->is_string() && firstSig->is_string()) {
            group.creatorProof->firstKeyDigest = fromUtf8(firstKey->get<std::string>());
            group.creatorProof->firstSignature = fromUtf8(firstSig->get<std::string>());
            // Absent first members leave the field unset, which stays distinct from an array that
            // is present but empty.
            if (const auto first = proof->find("firstMembers"); first != proof->end() && first->is_array()) {
              QStringList members;
              for (const auto& member : *first) {
                if (member.is_string()) members.append(fromUtf8(member.get<std::string>()));
              }
              group.creatorProof->firstMembers = members;
            }
          }
        }
      }
      // Taken after the epoch and proof are in place, so the print covers the group in the same
      // state in which a sync will see it.
      prints.insert(group.id, jsonPrint(group.toJson()));
      out.push_back(std::move(group));
    } catch (const AtRestDecryptionError&) {
      qDebug().noquote() << "[Repositório] Grupo" << row.id << "não pôde ser decifrado; ignorado";
    }
  }
  _groupPrints = std::move(prints);
  co_return out;
}

// ---------------------------------------------------------------------------------------------
// Values

QCoro::Task<void> BrindamelRepository::saveMessageRequests(std::vector<Json> requests) {
  // An empty list removes the key instead of storing an empty array; loadMessageRequests() gives
  // an empty list for a missing key, so both ends agree.
  if (requests.empty()) return _database->deleteVaultKey(kRequestsKey);
  return _database->setVaultValue(kRequestsKey, _enc(jsonText(Json(requests))));
}

// A missing, unreadable or malformed value gives an empty list, and items that are not objects are
// dropped, so callers can look up members without checking the kind first.
QCoro::Task<std::vector<Json>> BrindamelRepository::loadMessageRequests() {
  const std::optional<QString> stored = co_await _database->getVaultValue(kRequestsKey);
  std::vector<Json> out;
  if (!stored) co_return out;
  std::optional<Json> parsed;
  try {
    parsed = parseJson(_dec(*stored));
  } catch (const AtRestDecryptionError&) {
    qDebug().noquote() << "[Repositório] Solicitações não puderam ser decifradas";
    co_return out;
  }
  if (!parsed || !parsed->is_array()) co_return out;
  for (const Json& item : *parsed) {
    if (item.is_object()) out.push_back(item);
  }
  co_return out;
}

QCoro::Task<void> BrindamelRepository::saveSettings(Json settings) {
  return _database->setVaultValue(kSettingsKey, _enc(jsonText(settings)));
}

// Gives nullopt for a missing value, one that does not open and one that is not a JSON object; the
// caller cannot tell these apart and sees only that no settings are available.
QCoro::Task<std::optional<Json>> BrindamelRepository::loadSettings() {
  const std::optional<QString> stored = co_await _database->getVaultValue(kSettingsKey);
  if (!stored) co_return std::nullopt;
  try {
    std::optional<Json> parsed = parseJson(_dec(*stored));
    if (parsed && parsed->is_object()) co_return parsed;
  } catch (const AtRestDecryptionError&) {
    qDebug().noquote() << "[Repositório] Configurações não puderam ser decifradas";
  }
  co_return std::nullopt;
}

QCoro::Task<void> BrindamelRepository::saveProfile(std::optional<QString> avatar, QString userName) {
  const QString name = _enc(userName);
  co_await _database->setVaultValue(kUsernameKey, name);
  if (avatar) {
    const QString picture = _enc(*avatar);
    co_await _database->setVaultValue(kAvatarKey, picture);
  } else {
    // Without a picture the key is deleted, so loadAvatar() gives nullopt and not a picture saved
    // earlier.
    co_await _database->deleteVaultKey(kAvatarKey);
  }
}

QCoro::Task<void> BrindamelRepository::saveProfileTs(std::int64_t milliseconds) {
  // Stored as plain decimal digits, without encryption, and read back by loadProfileTs() in the
  // same form.
  return _database->setVaultValue(kProfileTsKey, QString::number(milliseconds));
}

QCoro::Task<std::int64_t> BrindamelRepository::loadProfileTs() {
  const std::optional<QString> stored = co_await _database->getVaultValue(kProfileTsKey);
  bool ok = false;
  const std::int64_t value = stored ? stored->toLongLong(&ok) : 0;
  // A missing value and one that is not a whole number both give 0, so the caller cannot tell them
  // from a stored 0.
  co_return ok ? value : 0;
}

// Shared by the name and the picture. An unreadable value is logged with its key and reported as
// absent, while a locked vault still throws.
QCoro::Task<std::optional<QString>> BrindamelRepository::_loadProfileValue(QString key) {
  const std::optional<QString> stored = co_await _database->getVaultValue(key);
  if (!stored) co_return std::nullopt;
  try {
    co_return _dec(*stored);
  } catch (const AtRestDecryptionError&) {
    qDebug().noquote() << "[Repositório] Perfil (" + key + ") não pôde ser decifrado";
    co_return std::nullopt;
  }
}

QCoro::Task<std::optional<QString>> BrindamelRepository::loadUsername() { return _loadProfileValue(kUsernameKey); }
QCoro::Task<std::optional<QString>> BrindamelRepository::loadAvatar() { return _loadProfileValue(kAvatarKey); }

// The text is stored as it comes, without passing through _enc(), and getVaultValue() hands it
// back in the same way.
QCoro::Task<void> BrindamelRepository::setVaultValue(QString key, QString value) {
  return _database->setVaultValue(std::move(key), std::move(value));
}
QCoro::Task<std::optional<QString>> BrindamelRepository::getVaultValue(QString key) {
  return _database->getVaultValue(std::move(key));
}
QCoro::Task<void> BrindamelRepository::deleteVaultValue(QString key) { return _database->deleteVaultKey(std::move(key)); }
QCoro::Task<void> BrindamelRepository::wipeLegacyRadio() {
  return _database->deleteVaultKeysWithPrefix(QStringLiteral("ptt_"));
}

QCoro::Task<void> BrindamelRepository::rememberEnvelopeNonce(QString nonce, std::int64_t expiresAtMs) {
  return _database->insertSeenNonce(std::move(nonce), expiresAtMs);
}

QCoro::Task<QMap<QString, std::int64_t>> BrindamelRepository::loadSeenEnvelopeNonces() {
  const std::int64_t now = nowMillis();
  // Pruning and reading are one job with one value of `now`, so the result matches what the prune
  // has just left in the table.
  return _database->run([now](DatabaseQueries& q) {
    q.pruneSeenNonces(now);
    return q.getSeenNonces(now);
  });
}

// ---------------------------------------------------------------------------------------------
// Wipes

void BrindamelRepository::_resetSyncState() {
  // Back to the state of a new repository. Unset prints make the next sync treat each item as new;
  // prints kept after a wipe would make it skip unchanged items whose rows are gone.
  _messagePrints.reset();
  _contactPrints.reset();
  _groupPrints.reset();
  _unreadableRows.clear();
  _savedMedia.clear();
}

QCoro::Task<void> BrindamelRepository::wipeAll() {
  ++_messageChanges;
  _recentPrefetch.reset();  // no longer what is stored: let its memory go
  return _serial([this]() { return _wipe(/*everything=*/true); });
}

QCoro::Task<void> BrindamelRepository::wipeUserData() {
  ++_messageChanges;
  _recentPrefetch.reset();  // no longer what is stored: let its memory go
  return _serial([this]() { return _wipe(/*everything=*/false); });
}

QCoro::Task<void> BrindamelRepository::_wipe(bool everything) {
  if (everything) {
    co_await _database->clearAllData();
  } else {
    // The epochs and proofs are vault values that belong to the groups, so they are named here to
    // be removed with the user's data.
    const QStringList extra{kGroupEpochsKey, kGroupProofsKey};
    co_await _database->clearUserData(extra);
  }
  // Comes after the deletion: if that throws, the rows may still be there and what is known of
  // them is kept.
  _resetSyncState();
}

// ---------------------------------------------------------------------------------------------
// The ratchet store

class DriftRatchetStore final : public RatchetStore {
 public:
  // Holds a share of the repository, so the database and the encryption helpers stay reachable for
  // as long as a session manager keeps the store.
  explicit DriftRatchetStore(std::shared_ptr<BrindamelRepository> repository) : _repository(std::move(repository)) {}

  QCoro::Task<std::optional<QString>> read(QString key) override {
    const std::optional<QString> stored = co_await _repository->_database->getVaultValue(key);
    if (!stored) co_return std::nullopt;
    // Unlike the prefix read below, this lets the decryption error out, so the caller can tell a
    // damaged value from an absent one.
    co_return _repository->_dec(*stored);  // an unreadable value reaches the session manager
  }
  QCoro::Task<void> write(QString key, QString value) override {
    // The value is encrypted before the database job is created, so a locked vault throws here and
    // the stored value stays as it was.
    return _repository->_database->setVaultValue(std::move(key), _repository->_enc(value));
  }
  QCoro::Task<void> remove(QString key) override { return _repository->_database->deleteVaultKey(std::move(key)); }
  // One unreadable value does not hide the others: it is logged and left out. A locked vault is
  // another error and ends the read.
  QCoro::Task<QMap<QString, QString>> readAllWithPrefix(QString prefix) override {
    const QMap<QString, QString> stored = co_await _repository->_database->getVaultValuesWithPrefix(prefix);
    QMap<QString, QString> out;
    for (auto it = stored.cbegin(); it != stored.cend(); ++it) {
      try {
        out.insert(it.key(), _repository->_dec(it.value()));
      } catch (const AtRestDecryptionError&) {
        qDebug().noquote() << "[Repositório] Valor" << it.key() << "ilegível; ignorado";
      }
    }
    co_return out;
  }

 private:
  std::shared_ptr<BrindamelRepository> _repository;
};

std::shared_ptr<RatchetStore> BrindamelRepository::ratchetStore() {
  // shared_from_this() needs the repository to be owned by a shared_ptr already, as it is when it
  // comes from instance().
  return std::make_shared<DriftRatchetStore>(shared_from_this());
}

}  // namespace brindamel

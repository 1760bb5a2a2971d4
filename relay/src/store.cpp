#include "store.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include <sqlite3.h>

namespace brindamel::relay {
namespace {

// Keeps one transaction, and the memory it holds, bounded however fast requests arrive.
constexpr std::size_t kMaxBatchOps = 4096;
constexpr std::size_t kMaxBatchBytes = 64 * 1024 * 1024;
constexpr std::int64_t kDayMs = 24ll * 3600 * 1000;
// A checkpoint starts once the WAL holds this many pages...
constexpr int kCheckpointPages = 1000;
// ...and above this many the writer stops for a full one, so that the WAL cannot grow without
// bound while deposits never pause.
constexpr int kForcedCheckpointPages = 32768;

class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &_stmt, nullptr) != SQLITE_OK) {
      _stmt = nullptr;
    }
  }
  ~Statement() { sqlite3_finalize(_stmt); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  explicit operator bool() const { return _stmt != nullptr; }
  sqlite3_stmt* get() const { return _stmt; }

  Statement& reset() {
    sqlite3_reset(_stmt);
    sqlite3_clear_bindings(_stmt);
    return *this;
  }
  Statement& bind(int i, std::int64_t v) {
    sqlite3_bind_int64(_stmt, i, v);
    return *this;
  }
  Statement& bindText(int i, const std::string& v) {
    sqlite3_bind_text(_stmt, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    return *this;
  }
  Statement& bindBlob(int i, const std::string& v) {
    sqlite3_bind_blob(_stmt, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    return *this;
  }
  int step() { return sqlite3_step(_stmt); }
  std::int64_t integer(int col) { return sqlite3_column_int64(_stmt, col); }
  std::string bytes(int col) {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(_stmt, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(_stmt, col))) : std::string();
  }

 private:
  sqlite3_stmt* _stmt = nullptr;
};

bool exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS envelopes(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  mailbox TEXT NOT NULL,
  payload TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS envelopes_by_mailbox ON envelopes(mailbox, id);
CREATE INDEX IF NOT EXISTS envelopes_by_expiry ON envelopes(expires_at);
CREATE TABLE IF NOT EXISTS blobs(
  id TEXT PRIMARY KEY,
  parts INTEGER NOT NULL,
  size INTEGER NOT NULL,
  stored INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS blobs_by_expiry ON blobs(expires_at);
CREATE TABLE IF NOT EXISTS blob_parts(
  blob_id TEXT NOT NULL,
  idx INTEGER NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY(blob_id, idx));
)sql";

sqlite3* openConnection(const std::string& path, std::string& error) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    error = db ? sqlite3_errmsg(db) : "sem memória";
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 5000);
  // A 200 promises the data survives a crash right after it: the WAL is synced on every commit.
  if (!exec(db, "PRAGMA journal_mode=WAL") || !exec(db, "PRAGMA synchronous=FULL") ||
      !exec(db, "PRAGMA foreign_keys=OFF")) {
    error = sqlite3_errmsg(db);
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

}  // namespace

std::int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

struct Store::WriterStatements {
  explicit WriterStatements(sqlite3* db)
      : insertEnvelope(db, "INSERT INTO envelopes(mailbox, payload, created_at, expires_at) VALUES(?,?,?,?)") {}
  Statement insertEnvelope;
};

struct Store::Reader {
  sqlite3* db = nullptr;
  std::unique_ptr<Statement> pending;
  std::unique_ptr<Statement> blob;
  ~Reader() {
    pending.reset();
    blob.reset();
    sqlite3_close(db);
  }
};

Store::Store(std::string path, StoreLimits limits) : _path(std::move(path)), _limits(limits) {}

std::unique_ptr<Store> Store::open(const std::string& dataDir, StoreLimits limits,
                                   std::string& error) {
  std::error_code ec;
  std::filesystem::create_directories(dataDir, ec);
  if (ec) {
    error = "não foi possível criar " + dataDir + ": " + ec.message();
    return nullptr;
  }
  std::unique_ptr<Store> store(new Store((std::filesystem::path(dataDir) / "relay.sqlite").string(), limits));
  if (!store->_openWriter(error)) return nullptr;
  store->_checkpointDb = openConnection(store->_path, error);
  if (!store->_checkpointDb) return nullptr;
  store->_writer = std::thread([s = store.get()] { s->_run(); });
  store->_checkpointer = std::thread([s = store.get()] { s->_runCheckpoints(); });
  return store;
}

bool Store::_openWriter(std::string& error) {
  _db = openConnection(_path, error);
  if (!_db) return false;
  // Deposits land in index pages of many mailboxes; keeping them cached saves a read per page.
  exec(_db, "PRAGMA cache_size=-65536");
  exec(_db, "PRAGMA wal_autocheckpoint=0");
  sqlite3_wal_hook(_db, &Store::_walHook, this);
  if (!exec(_db, kSchema)) {
    error = sqlite3_errmsg(_db);
    return false;
  }
  _writerStatements = std::make_unique<WriterStatements>(_db);
  if (!_writerStatements->insertEnvelope) {
    error = sqlite3_errmsg(_db);
    return false;
  }
  _blobBytes = _blobBytesOnDisk();
  if (_blobBytes < 0) {
    error = sqlite3_errmsg(_db);
    return false;
  }
  return true;
}

Store::~Store() {
  stop();
  {
    std::lock_guard lock(_checkpointMutex);
    _checkpointStopping = true;
  }
  _checkpointWake.notify_all();
  if (_checkpointer.joinable()) _checkpointer.join();
  sqlite3_close(_checkpointDb);
  _readers.clear();
  _writerStatements.reset();
  sqlite3_close(_db);
}

void Store::setDepositListener(DepositListener listener) {
  std::lock_guard lock(_mutex);
  _listener = std::move(listener);
}

void Store::submit(WriteOp op, Done done) {
  {
    std::lock_guard lock(_mutex);
    if (!_stopping) {
      _queue.push_back({std::move(op), std::move(done)});
      _wake.notify_one();
      return;
    }
  }
  done(WriteResult{});
}

void Store::stop() {
  {
    std::lock_guard lock(_mutex);
    if (_stopping && !_writer.joinable()) return;
    _stopping = true;
  }
  _wake.notify_all();
  if (_writer.joinable()) _writer.join();
}

void Store::_run() {
  for (;;) {
    std::vector<Pending> batch;
    {
      std::unique_lock lock(_mutex);
      _wake.wait(lock, [this] { return _stopping || !_queue.empty(); });
      if (_queue.empty()) return;  // stopping with nothing left to write
      std::size_t bytes = 0;
      while (!_queue.empty() && batch.size() < kMaxBatchOps && bytes < kMaxBatchBytes) {
        auto& front = _queue.front();
        if (const auto* d = std::get_if<DepositWrite>(&front.op)) bytes += d->payload.size();
        if (const auto* b = std::get_if<BlobPartWrite>(&front.op)) bytes += b->data.size();
        batch.push_back(std::move(front));
        _queue.pop_front();
      }
    }
    _commitBatch(batch);
  }
}

void Store::_commitBatch(std::vector<Pending>& batch) {
  const std::int64_t now = nowMs();
  std::vector<WriteResult> results(batch.size());
  const auto blobBytesBefore = _blobBytes;
  // Undoing a failed commit needs the quota as it was; only uploads change it.
  const bool hasUploads = std::any_of(batch.begin(), batch.end(), [](const Pending& p) {
    return std::holds_alternative<BlobPartWrite>(p.op);
  });
  std::map<std::string, std::int64_t> quotaBefore;
  if (hasUploads) quotaBefore = _quotaUsed;
  const auto quotaDayBefore = _quotaDay;

  bool committed = exec(_db, "BEGIN IMMEDIATE");
  if (committed) {
    for (std::size_t i = 0; i < batch.size(); ++i) {
      // A deposit is one statement, atomic by itself; the others need a savepoint so that a
      // refusal halfway leaves nothing behind.
      const bool single = std::holds_alternative<DepositWrite>(batch[i].op);
      if (!single) exec(_db, "SAVEPOINT op");
      results[i] = _apply(batch[i].op, now);
      if (!single) {
        if (results[i].status != WriteStatus::ok) exec(_db, "ROLLBACK TO op");
        exec(_db, "RELEASE op");
      }
      if (sqlite3_get_autocommit(_db)) {  // an I/O error rolled the whole transaction back
        committed = false;
        break;
      }
    }
    if (committed) committed = exec(_db, "COMMIT");
  }
  int walPages;
  {
    std::lock_guard lock(_checkpointMutex);
    walPages = _walPages;
  }
  if (committed && walPages >= kForcedCheckpointPages) {
    // The background checkpoints never caught up (the writer never paused): take the pause here,
    // between two transactions, so the WAL starts over instead of filling the disk.
    sqlite3_wal_checkpoint_v2(_db, nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
  }
  if (!committed) {
    std::fprintf(stderr, "[Relay] Falha ao gravar no banco: %s\n", sqlite3_errmsg(_db));
    if (!sqlite3_get_autocommit(_db)) exec(_db, "ROLLBACK");
    _blobBytes = blobBytesBefore;
    if (hasUploads) _quotaUsed = std::move(quotaBefore);
    _quotaDay = quotaDayBefore;
    for (auto& r : results) r = WriteResult{};
  }

  DepositListener listener;
  {
    std::lock_guard lock(_mutex);
    listener = _listener;
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    auto* deposit = std::get_if<DepositWrite>(&batch[i].op);
    if (deposit && listener && results[i].status == WriteStatus::ok) {
      StoredEnvelope env{results[i].envelope.id, std::move(deposit->payload),
                         results[i].envelope.createdAtMs};
      listener(deposit->mailbox, env);
    }
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    batch[i].done(std::move(results[i]));
  }
}

int Store::_walHook(void* self, sqlite3*, const char*, int pages) {
  auto* store = static_cast<Store*>(self);
  {
    std::lock_guard lock(store->_checkpointMutex);
    store->_walPages = pages;
    if (pages >= kCheckpointPages) store->_checkpointDue = true;
  }
  if (pages >= kCheckpointPages) store->_checkpointWake.notify_one();
  return SQLITE_OK;
}

void Store::_runCheckpoints() {
  for (;;) {
    {
      std::unique_lock lock(_checkpointMutex);
      _checkpointWake.wait(lock, [this] { return _checkpointStopping || _checkpointDue; });
      if (_checkpointStopping) return;
      _checkpointDue = false;
    }
    // A passive checkpoint never blocks the writer; the WAL then starts over from its beginning at
    // the first commit after a checkpoint that caught up.
    const int rc = sqlite3_wal_checkpoint_v2(_checkpointDb, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
      std::fprintf(stderr, "[Relay] Falha no checkpoint do banco: %s\n", sqlite3_errmsg(_checkpointDb));
    }
  }
}

WriteResult Store::_apply(WriteOp& op, std::int64_t now) {
  return std::visit(
      [&](auto& o) -> WriteResult {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, DepositWrite>) return _deposit(o, now);
        else if constexpr (std::is_same_v<T, AckWrite>) return _ack(o);
        else if constexpr (std::is_same_v<T, BlobPartWrite>) return _blobPart(o, now);
        else return _sweep(now);
      },
      op);
}

WriteResult Store::_deposit(DepositWrite& op, std::int64_t now) {
  auto& insert = _writerStatements->insertEnvelope;
  const std::int64_t ttl = std::min(op.ttlSeconds, _limits.maxEnvelopeTtlSeconds);
  insert.reset().bindText(1, op.mailbox).bindText(2, op.payload).bind(3, now).bind(4, now + ttl * 1000);
  WriteResult r;
  const int rc = insert.step();
  insert.reset();
  if (rc != SQLITE_DONE) return r;
  r.status = WriteStatus::ok;
  r.envelope.id = sqlite3_last_insert_rowid(_db);
  r.envelope.createdAtMs = now;
  return r;
}

WriteResult Store::_ack(const AckWrite& op) {
  Statement del(_db, "DELETE FROM envelopes WHERE mailbox = ? AND id = ?");
  WriteResult r;
  if (!del) return r;
  for (std::int64_t id : op.ids) {
    if (del.reset().bindText(1, op.mailbox).bind(2, id).step() != SQLITE_DONE) return r;
    r.removed += sqlite3_changes(_db);
  }
  r.status = WriteStatus::ok;
  return r;
}

WriteResult Store::_blobPart(const BlobPartWrite& op, std::int64_t now) {
  WriteResult r;
  const auto dataSize = static_cast<std::int64_t>(op.data.size());

  Statement find(_db, "SELECT parts, size, stored, expires_at FROM blobs WHERE id = ?");
  if (!find) return r;
  find.bindText(1, op.blobId);
  int rc = find.step();
  bool exists = rc == SQLITE_ROW;
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return r;
  std::int64_t stored = 0;
  if (exists && find.integer(3) <= now) {
    // The id outlived its blob: the old parts must not mix with the new ones.
    const std::int64_t old = find.integer(2);
    find.reset();
    Statement dropParts(_db, "DELETE FROM blob_parts WHERE blob_id = ?");
    Statement dropBlob(_db, "DELETE FROM blobs WHERE id = ?");
    if (dropParts.bindText(1, op.blobId).step() != SQLITE_DONE ||
        dropBlob.bindText(1, op.blobId).step() != SQLITE_DONE) {
      return r;
    }
    _blobBytes -= old;
    exists = false;
  } else if (exists) {
    if (find.integer(0) != op.parts || find.integer(1) != op.size) {
      r.status = WriteStatus::blobMismatch;
      return r;
    }
    stored = find.integer(2);
    find.reset();

    Statement part(_db, "SELECT data FROM blob_parts WHERE blob_id = ? AND idx = ?");
    part.bindText(1, op.blobId).bind(2, op.index);
    rc = part.step();
    if (rc == SQLITE_ROW) {
      // A client that timed out sends the same part again; only the same bytes are welcome.
      r.status = part.bytes(0) == op.data ? WriteStatus::ok : WriteStatus::blobConflict;
      return r;
    }
    if (rc != SQLITE_DONE) return r;
  }

  if (stored + dataSize > op.size) {
    r.status = WriteStatus::blobTooLarge;
    return r;
  }
  if (_blobBytes + dataSize > _limits.blobStorageBytes) {
    r.status = WriteStatus::storageFull;
    return r;
  }
  const std::int64_t day = now / kDayMs;
  if (day != _quotaDay) {
    _quotaDay = day;
    _quotaUsed.clear();
  }
  auto& used = _quotaUsed[op.client];
  if (used + dataSize > _limits.blobDailyQuotaBytes) {
    r.status = WriteStatus::quotaReached;
    return r;
  }

  if (!exists) {
    Statement insert(_db,
                     "INSERT INTO blobs(id, parts, size, stored, created_at, expires_at) "
                     "VALUES(?,?,?,0,?,?)");
    insert.bindText(1, op.blobId).bind(2, op.parts).bind(3, op.size).bind(4, now)
        .bind(5, now + _limits.blobTtlSeconds * 1000);
    if (insert.step() != SQLITE_DONE) return r;
  }
  Statement insertPart(_db, "INSERT INTO blob_parts(blob_id, idx, data) VALUES(?,?,?)");
  Statement grow(_db, "UPDATE blobs SET stored = stored + ? WHERE id = ?");
  if (insertPart.bindText(1, op.blobId).bind(2, op.index).bindBlob(3, op.data).step() != SQLITE_DONE ||
      grow.bind(1, dataSize).bindText(2, op.blobId).step() != SQLITE_DONE) {
    return r;
  }
  _blobBytes += dataSize;
  used += dataSize;
  r.status = WriteStatus::ok;
  return r;
}

WriteResult Store::_sweep(std::int64_t now) {
  WriteResult r;
  Statement envelopes(_db, "DELETE FROM envelopes WHERE expires_at <= ?");
  Statement parts(_db,
                  "DELETE FROM blob_parts WHERE blob_id IN (SELECT id FROM blobs WHERE expires_at <= ?)");
  Statement blobs(_db, "DELETE FROM blobs WHERE expires_at <= ?");
  if (envelopes.bind(1, now).step() != SQLITE_DONE) return r;
  r.removed += sqlite3_changes(_db);
  if (parts.bind(1, now).step() != SQLITE_DONE) return r;
  if (blobs.bind(1, now).step() != SQLITE_DONE) return r;
  r.removed += sqlite3_changes(_db);
  const auto bytes = _blobBytesOnDisk();
  if (bytes < 0) return r;
  _blobBytes = bytes;
  r.status = WriteStatus::ok;
  return r;
}

std::int64_t Store::_blobBytesOnDisk() {
  Statement sum(_db, "SELECT COALESCE(SUM(stored), 0) FROM blobs");
  if (!sum || sum.step() != SQLITE_ROW) return -1;
  return sum.integer(0);
}

std::unique_ptr<Store::Reader> Store::_takeReader() {
  {
    std::lock_guard lock(_readersMutex);
    if (!_readers.empty()) {
      auto r = std::move(_readers.back());
      _readers.pop_back();
      return r;
    }
  }
  std::string error;
  auto reader = std::make_unique<Reader>();
  reader->db = openConnection(_path, error);
  if (!reader->db) return nullptr;
  reader->pending = std::make_unique<Statement>(
      reader->db,
      "SELECT id, payload, created_at FROM envelopes "
      "WHERE mailbox = ? AND id > ? AND expires_at > ? ORDER BY id LIMIT ?");
  reader->blob = std::make_unique<Statement>(
      reader->db,
      "SELECT p.data FROM blob_parts p JOIN blobs b ON b.id = p.blob_id "
      "WHERE p.blob_id = ? AND p.idx = ? AND b.expires_at > ?");
  if (!*reader->pending || !*reader->blob) return nullptr;
  return reader;
}

void Store::_returnReader(std::unique_ptr<Reader> reader) {
  std::lock_guard lock(_readersMutex);
  _readers.push_back(std::move(reader));
}

std::optional<std::vector<StoredEnvelope>> Store::pending(const std::string& mailbox,
                                                          std::int64_t afterId,
                                                          std::size_t maxCount,
                                                          std::size_t maxBytes) {
  auto reader = _takeReader();
  if (!reader) return std::nullopt;
  auto& q = *reader->pending;
  q.reset().bindText(1, mailbox).bind(2, afterId).bind(3, nowMs()).bind(4, static_cast<std::int64_t>(maxCount));
  std::vector<StoredEnvelope> out;
  std::size_t bytes = 0;
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) {
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(q.get(), 1));
    if (!out.empty() && bytes + size > maxBytes) {
      rc = SQLITE_DONE;
      break;
    }
    bytes += size;
    out.push_back({q.integer(0), q.bytes(1), q.integer(2)});
  }
  q.reset();
  _returnReader(std::move(reader));
  if (rc != SQLITE_DONE) return std::nullopt;
  return out;
}

Store::BlobRead Store::blobPart(const std::string& blobId, std::int64_t index, std::string& out) {
  auto reader = _takeReader();
  if (!reader) return BlobRead::failed;
  auto& q = *reader->blob;
  q.reset().bindText(1, blobId).bind(2, index).bind(3, nowMs());
  const int rc = q.step();
  BlobRead result = BlobRead::failed;
  if (rc == SQLITE_ROW) {
    out = q.bytes(0);
    result = BlobRead::found;
  } else if (rc == SQLITE_DONE) {
    result = BlobRead::missing;
  }
  q.reset();
  _returnReader(std::move(reader));
  return result;
}

}  // namespace brindamel::relay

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
constexpr std::size_t kMaxBatchAckIds = 16384;
// Every queued acknowledgement id costs the writer a delete; these bounds keep the queue a fraction
// of a second of work, so that no mailbox, and no flood of them, holds up the others (or a stop).
constexpr std::size_t kMaxQueuedAckIds = 65536;
constexpr int kMaxQueuedAcksPerMailbox = 8;
constexpr std::size_t kMaxQueuedChanges = 16384;
// One log write; more than this waits for the next sync.
constexpr std::size_t kMaxLogBatchOps = 8192;
constexpr std::size_t kMaxLogBatchBytes = 8 * 1024 * 1024;
// Deposits served from memory while the database catches up. When it falls this far behind, the
// log thread waits for it; a database that stays stuck fails the deposits instead of holding them.
constexpr std::size_t kMaxRecentBytes = 64 * 1024 * 1024;
constexpr std::size_t kMaxRecentCount = 200000;
constexpr auto kRecentWait = std::chrono::seconds(30);
// Logged deposits wait this long for company before the database writer commits them: a commit
// rewrites every index page it touches, so fewer, larger commits write far less.
constexpr auto kIndexGather = std::chrono::milliseconds(50);
constexpr std::size_t kIndexEagerBytes = 32 * 1024 * 1024;
constexpr auto kIndexRetry = std::chrono::milliseconds(100);
// Payloads stay in the deposit log while young: most are acknowledged within seconds and then never
// cost a database write. Those still waiting after `StoreLimits::logHoldMs`, or once the log holds
// this many segments, move into the database so their segments can be written over.
constexpr std::size_t kMaxHeldSegments = 64;
// Past this many segments in use the log thread waits for moves to free some, so that a sustained
// flood of deposits nobody fetches cannot fill the disk faster than the database takes them in.
constexpr std::size_t kMaxLogSegments = 2 * kMaxHeldSegments;
constexpr auto kLogRoomPoll = std::chrono::milliseconds(10);
constexpr int kMoveRowsPerCommit = 4096;
constexpr auto kIdleCheck = std::chrono::seconds(1);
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
  expires_at INTEGER NOT NULL,
  log_seq INTEGER,
  log_offset INTEGER,
  size INTEGER);
CREATE INDEX IF NOT EXISTS envelopes_by_mailbox ON envelopes(mailbox, id);
CREATE INDEX IF NOT EXISTS envelopes_by_expiry ON envelopes(expires_at);
CREATE TABLE IF NOT EXISTS relay_state(
  key TEXT PRIMARY KEY,
  value INTEGER NOT NULL) WITHOUT ROWID;
INSERT OR IGNORE INTO relay_state(key, value) VALUES('indexed_through', 0);
)sql";

// Envelopes whose payload is still in the deposit log (NULL log_seq: the payload is in the row).
constexpr const char* kLogIndex = R"sql(
CREATE INDEX IF NOT EXISTS envelopes_in_log ON envelopes(log_seq) WHERE log_seq IS NOT NULL;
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
      : insertEnvelope(db,
                       "INSERT OR IGNORE INTO envelopes(id, mailbox, payload, created_at, expires_at, "
                       "log_seq, log_offset, size) VALUES(?,?,'',?,?,?,?,?)"),
        setIndexedThrough(db, "UPDATE relay_state SET value = ? WHERE key = 'indexed_through'") {}
  bool ok() const { return insertEnvelope && setIndexedThrough; }
  // Inserts one logged envelope under its log id, its payload left in the log; a replay may offer
  // one the table already has. -1 on failure, else the rows inserted.
  int insert(const std::string& mailbox, std::int64_t id, std::int64_t createdAtMs, std::int64_t expiresAtMs,
             std::uint64_t seq, std::int64_t offset, std::int64_t size) {
    insertEnvelope.reset().bind(1, id).bindText(2, mailbox).bind(3, createdAtMs).bind(4, expiresAtMs)
        .bind(5, static_cast<std::int64_t>(seq)).bind(6, offset).bind(7, size);
    const int rc = insertEnvelope.step();
    insertEnvelope.reset();
    return rc == SQLITE_DONE ? sqlite3_changes(sqlite3_db_handle(insertEnvelope.get())) : -1;
  }
  bool markIndexed(std::int64_t id) {
    const int rc = setIndexedThrough.reset().bind(1, id).step();
    setIndexedThrough.reset();
    return rc == SQLITE_DONE;
  }
  Statement insertEnvelope;
  Statement setIndexedThrough;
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
  if (!store->_openLog((std::filesystem::path(dataDir) / "deposit-log").string(), error)) return nullptr;
  store->_checkpointDb = openConnection(store->_path, error);
  if (!store->_checkpointDb) return nullptr;
  store->_writer = std::thread([s = store.get()] { s->_run(); });
  store->_logger = std::thread([s = store.get()] { s->_runLog(); });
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
  // Older databases lack the columns added since: where payloads stay in the deposit log, and
  // the payload's size (without it, the size of the payload in the row counts).
  auto hasColumn = [this](const char* name) {
    Statement columns(_db, "SELECT 1 FROM pragma_table_info('envelopes') WHERE name = ?");
    return columns && columns.bindText(1, name).step() == SQLITE_ROW;
  };
  if (!hasColumn("log_seq") && (!exec(_db, "ALTER TABLE envelopes ADD COLUMN log_seq INTEGER") ||
                                !exec(_db, "ALTER TABLE envelopes ADD COLUMN log_offset INTEGER"))) {
    error = sqlite3_errmsg(_db);
    return false;
  }
  if (!hasColumn("size") && !exec(_db, "ALTER TABLE envelopes ADD COLUMN size INTEGER")) {
    error = sqlite3_errmsg(_db);
    return false;
  }
  if (!exec(_db, kLogIndex)) {
    error = sqlite3_errmsg(_db);
    return false;
  }
  _writerStatements = std::make_unique<WriterStatements>(_db);
  if (!_writerStatements->ok()) {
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

bool Store::_openLog(const std::string& dir, std::string& error) {
  std::int64_t indexed = 0;
  std::int64_t highest = 0;
  {
    Statement state(_db, "SELECT value FROM relay_state WHERE key = 'indexed_through'");
    if (state && state.step() == SQLITE_ROW) indexed = state.integer(0);
    // Ids are never handed out twice, even for envelopes acknowledged and gone.
    Statement seq(_db, "SELECT COALESCE(MAX(seq), 0) FROM sqlite_sequence WHERE name = 'envelopes'");
    if (seq && seq.step() == SQLITE_ROW) highest = seq.integer(0);
    Statement maxId(_db, "SELECT COALESCE(MAX(id), 0) FROM envelopes");
    if (maxId && maxId.step() == SQLITE_ROW) highest = std::max(highest, maxId.integer(0));
  }
  highest = std::max(highest, indexed);

  // Deposits acknowledged before the last stop but not yet in the database go in now, straight
  // from the log as it is read. Records at or below the mark were indexed already (and may have
  // been acknowledged since); after a long flood they are most of the log and are only skipped.
  std::int64_t replayed = 0;
  std::int64_t lastId = indexed;
  bool ok = exec(_db, "BEGIN IMMEDIATE");
  _log = DepositLog::open(
      dir,
      [&](const LogRecord& r) {
        highest = std::max(highest, r.id);
        if (!ok || r.id <= indexed) return;
        ok = _writerStatements->insert(r.mailbox, r.id, r.createdAtMs, r.expiresAtMs, r.seq, r.offset,
                                       r.payloadSize) >= 0;
        lastId = std::max(lastId, r.id);
        ++replayed;
      },
      error);
  if (!_log) {
    if (!sqlite3_get_autocommit(_db)) exec(_db, "ROLLBACK");
    return false;
  }
  if (ok && lastId > indexed) ok = _writerStatements->markIndexed(lastId);
  ok = ok && exec(_db, "COMMIT");
  if (ok) {
    Statement use(_db,
                  "SELECT log_seq, COUNT(*), MIN(created_at) FROM envelopes "
                  "WHERE log_seq IS NOT NULL GROUP BY log_seq");
    ok = static_cast<bool>(use);
    int rc = SQLITE_DONE;
    while (ok && (rc = use.step()) == SQLITE_ROW) {
      _live[static_cast<std::uint64_t>(use.integer(0))] = {use.integer(1), use.integer(2)};
    }
    ok = ok && rc == SQLITE_DONE;
  }
  ok = ok && _loadUsage();
  if (!ok) {
    error = std::string("não foi possível recuperar o registro de depósitos: ") + sqlite3_errmsg(_db);
    if (!sqlite3_get_autocommit(_db)) exec(_db, "ROLLBACK");
    return false;
  }
  if (replayed > 0) {
    std::fprintf(stderr, "[Relay] %lld envelopes recuperados do registro de depósitos\n",
                 static_cast<long long>(replayed));
  }
  _indexedThrough = lastId;
  _nextId = highest + 1;
  return true;
}

bool Store::_loadUsage() {
  Statement use(_db,
                "SELECT mailbox, COUNT(*), SUM(COALESCE(size, length(CAST(payload AS BLOB)))) "
                "FROM envelopes GROUP BY mailbox");
  if (!use) return false;
  int rc;
  while ((rc = use.step()) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(use.get(), 0));
    Usage u{use.integer(1), use.integer(2)};
    _envelopeBytes += u.bytes;
    _usage.emplace(std::string(text ? text : ""), u);
  }
  return rc == SQLITE_DONE;
}

WriteStatus Store::_admit(const DepositWrite& d) {
  const auto size = static_cast<std::int64_t>(d.payload.size());
  auto [it, added] = _usage.try_emplace(d.mailbox);
  auto& use = it->second;
  WriteStatus status = WriteStatus::ok;
  if (use.count >= _limits.maxMailboxEnvelopes || use.bytes > _limits.maxMailboxBytes - size) {
    status = WriteStatus::mailboxFull;
  } else if (_envelopeBytes > _limits.envelopeStorageBytes - size) {
    status = WriteStatus::envelopesFull;
  }
  if (status != WriteStatus::ok) {
    if (added) _usage.erase(it);
    return status;
  }
  ++use.count;
  use.bytes += size;
  _envelopeBytes += size;
  return status;
}

void Store::_releaseUsage(const UsageMap& freed) {
  if (freed.empty()) return;
  std::lock_guard lock(_usageMutex);
  for (const auto& [mailbox, f] : freed) {
    _envelopeBytes -= f.bytes;
    const auto it = _usage.find(mailbox);
    if (it == _usage.end()) continue;
    it->second.count -= f.count;
    it->second.bytes -= f.bytes;
    if (it->second.count <= 0) _usage.erase(it);
  }
}

void Store::_reportLogFailure(const std::string& cause) {
  if (cause == _logFailure) return;
  _logFailure = cause;
  std::fprintf(stderr, "[Relay] Falha ao gravar o registro de depósitos: %s\n", cause.c_str());
}

void Store::_reportReadFailure(const std::string& cause) {
  if (_readFailing.exchange(true)) return;
  std::fprintf(stderr, "[Relay] Falha ao ler o banco: %s\n", cause.c_str());
}

void Store::_reportDatabaseFailure(const std::string& cause) {
  if (cause == _databaseFailure) return;
  _databaseFailure = cause;
  std::fprintf(stderr, "[Relay] Falha ao gravar no banco: %s\n", cause.c_str());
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
  if (std::holds_alternative<DepositWrite>(op)) {
    std::lock_guard lock(_logMutex);
    if (!_logStopping) {
      _logQueue.push_back({std::move(op), std::move(done)});
      _logWake.notify_one();
      return;
    }
  } else {
    WriteResult refusal;
    {
      std::lock_guard lock(_mutex);
      if (!_stopping) {
        bool room = std::holds_alternative<SweepWrite>(op) || _queuedChanges < kMaxQueuedChanges;
        if (const auto* ack = std::get_if<AckWrite>(&op); ack && room) {
          const auto it = _queuedAcks.find(ack->mailbox);
          room = _queuedAckIds + ack->ids.size() <= kMaxQueuedAckIds &&
                 (it == _queuedAcks.end() || it->second < kMaxQueuedAcksPerMailbox);
          if (room) {
            ++_queuedAcks[ack->mailbox];
            _queuedAckIds += ack->ids.size();
          }
        }
        if (room) {
          _queue.push_back({{}, Pending{std::move(op), std::move(done)}});
          ++_queuedChanges;
          _wake.notify_one();
          return;
        }
        refusal.status = WriteStatus::busy;
      }
    }
    done(std::move(refusal));
    return;
  }
  done(WriteResult{});
}

void Store::stop() {
  // Deposits first: the log thread hands its last batches to the database writer.
  {
    std::lock_guard lock(_logMutex);
    _logStopping = true;
  }
  _stopRequested = true;
  _logWake.notify_all();
  {
    std::lock_guard lock(_recentMutex);  // the log thread is waiting, or sees the flag
  }
  _recentRoom.notify_all();
  if (_logger.joinable()) _logger.join();
  {
    std::lock_guard lock(_mutex);
    _stopping = true;
  }
  _wake.notify_all();
  if (_writer.joinable()) _writer.join();
}

void Store::_runLog() {
  for (;;) {
    std::vector<Pending> batch;
    {
      std::unique_lock lock(_logMutex);
      _logWake.wait(lock, [this] { return _logStopping || !_logQueue.empty(); });
      if (_logQueue.empty()) return;
      std::size_t bytes = 0;
      while (!_logQueue.empty() && batch.size() < kMaxLogBatchOps && bytes < kMaxLogBatchBytes) {
        bytes += std::get<DepositWrite>(_logQueue.front().op).payload.size();
        batch.push_back(std::move(_logQueue.front()));
        _logQueue.pop_front();
      }
    }
    _logBatch(batch);
  }
}

void Store::_logBatch(std::vector<Pending>& batch) {
  bool room;
  {
    // A stopping relay does not wait for room: what does not fit is refused, and retried by its
    // sender, instead of holding up the stop.
    std::unique_lock lock(_recentMutex);
    const auto hasRoom = [this] { return _recentBytes < kMaxRecentBytes && _recentCount < kMaxRecentCount; };
    _recentRoom.wait_for(lock, kRecentWait, [&] { return _stopRequested.load() || hasRoom(); });
    room = hasRoom();
  }
  const auto releasable = [this](std::uint64_t seq, std::int64_t lastId) { return _releasable(seq, lastId); };
  const auto deadline = std::chrono::steady_clock::now() + kRecentWait;
  while (room && _log->release(releasable) >= kMaxLogSegments) {
    if (_stopRequested || std::chrono::steady_clock::now() >= deadline) room = false;
    else std::this_thread::sleep_for(kLogRoomPoll);
  }
  if (!room) {
    _reportLogFailure("o banco não acompanha os depósitos");
    for (auto& p : batch) p.done(WriteResult{});
    return;
  }

  // Past a mailbox's or the relay's envelope allowance a deposit waits at its sender instead.
  std::vector<std::pair<Pending, WriteStatus>> refused;
  {
    std::lock_guard lock(_usageMutex);
    std::size_t kept = 0;
    for (auto& p : batch) {
      const auto status = _admit(std::get<DepositWrite>(p.op));
      if (status != WriteStatus::ok) refused.emplace_back(std::move(p), status);
      else if (&batch[kept++] != &p) batch[kept - 1] = std::move(p);
    }
    batch.resize(kept);
  }
  for (auto& [p, status] : refused) {
    WriteResult r;
    r.status = status;
    p.done(std::move(r));
  }
  if (batch.empty()) return;

  const std::int64_t now = nowMs();
  std::vector<std::shared_ptr<Logged>> logged;
  logged.reserve(batch.size());
  std::string records;
  std::size_t bytes = 0;
  for (auto& p : batch) bytes += std::get<DepositWrite>(p.op).payload.size() + 128;
  records.reserve(bytes);
  for (auto& p : batch) {
    auto& d = std::get<DepositWrite>(p.op);
    auto entry = std::make_shared<Logged>();
    entry->envelope.id = _nextId++;
    entry->envelope.createdAtMs = now;
    entry->expiresAtMs = now + std::min(d.ttlSeconds, _limits.maxEnvelopeTtlSeconds) * 1000;
    entry->logOffset = static_cast<std::int64_t>(
        DepositLog::encode(records, entry->envelope.id, now, entry->expiresAtMs, d.mailbox, d.payload));
    entry->mailbox = std::move(d.mailbox);
    entry->envelope.payload = std::move(d.payload);
    logged.push_back(std::move(entry));
  }
  DepositLog::Placement placement;
  if (!_log->append(records, logged.back()->envelope.id, releasable, placement)) {
    _reportLogFailure(_log->error());
    UsageMap freed;
    for (const auto& e : logged) {
      auto& f = freed[e->mailbox];
      ++f.count;
      f.bytes += static_cast<std::int64_t>(e->envelope.payload.size());
    }
    _releaseUsage(freed);
    for (auto& p : batch) p.done(WriteResult{});
    return;
  }
  _logFailure.clear();
  for (auto& e : logged) {
    e->logSeq = placement.seq;
    e->logOffset += placement.offset;
  }

  std::vector<LoggedPtr> shared(logged.begin(), logged.end());
  {
    std::lock_guard lock(_recentMutex);
    for (const auto& e : shared) {
      _recent[e->mailbox].push_back(e);
      _recentBytes += e->envelope.payload.size();
    }
    _recentCount += shared.size();
  }
  DepositListener listener;
  {
    std::lock_guard lock(_mutex);
    listener = _listener;
    _queuedBytes += bytes;
    _queue.push_back({shared, std::nullopt});
  }
  _wake.notify_one();
  if (listener) listener(std::vector<std::shared_ptr<const Deposited>>(shared.begin(), shared.end()));
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const auto& e = *shared[i];
    WriteResult r;
    r.status = WriteStatus::ok;
    r.envelope.id = e.envelope.id;
    r.envelope.createdAtMs = e.envelope.createdAtMs;
    batch[i].done(std::move(r));
  }
}

void Store::_run() {
  bool moreToMove = false;
  for (;;) {
    std::vector<Job> batch;
    {
      std::unique_lock lock(_mutex);
      // While payloads are waiting to move, an idle writer keeps moving them.
      _wake.wait_for(lock, moreToMove ? std::chrono::seconds(0) : kIdleCheck,
                     [this] { return _stopping || !_queue.empty(); });
      if (_queue.empty()) {
        if (_stopping) return;  // nothing left to write
        lock.unlock();
        moreToMove = _moveOutOfLog(nowMs());
        continue;
      }
      if (_queuedChanges == 0) {
        _wake.wait_for(lock, kIndexGather, [this] {
          return _stopping || _queuedChanges > 0 || _queuedBytes >= kIndexEagerBytes;
        });
      }
      std::size_t bytes = 0;
      std::size_t ackIds = 0;
      while (!_queue.empty() && batch.size() < kMaxBatchOps && bytes < kMaxBatchBytes && ackIds < kMaxBatchAckIds) {
        auto& front = _queue.front();
        std::size_t jobBytes = 0;
        for (const auto& e : front.logged) jobBytes += e->envelope.payload.size();
        if (front.change) {
          if (const auto* b = std::get_if<BlobPartWrite>(&front.change->op)) jobBytes += b->data.size();
          if (const auto* a = std::get_if<AckWrite>(&front.change->op)) {
            ackIds += a->ids.size();
            _queuedAckIds -= a->ids.size();
            if (const auto it = _queuedAcks.find(a->mailbox); it != _queuedAcks.end() && --it->second <= 0) {
              _queuedAcks.erase(it);
            }
          }
          --_queuedChanges;
        } else {
          _queuedBytes -= std::min(_queuedBytes, jobBytes + 128 * front.logged.size());
        }
        bytes += jobBytes;
        batch.push_back(std::move(front));
        _queue.pop_front();
      }
    }
    _commitBatch(batch);
    // A round after every commit, so that a steady stream of deposits cannot hold it off.
    moreToMove = _moveOutOfLog(nowMs());
  }
}

void Store::_commitBatch(std::vector<Job>& batch) {
  const std::int64_t now = nowMs();
  std::vector<WriteResult> results(batch.size());
  const auto blobBytesBefore = _blobBytes;
  // Undoing a failed commit needs the quota as it was; only uploads change it.
  const bool hasUploads = std::any_of(batch.begin(), batch.end(), [](const Job& j) {
    return j.change && std::holds_alternative<BlobPartWrite>(j.change->op);
  });
  std::map<std::string, std::int64_t> quotaBefore;
  if (hasUploads) quotaBefore = _quotaUsed;
  const auto quotaDayBefore = _quotaDay;
  const std::int64_t indexedBefore = _indexedThrough.load();
  std::int64_t indexed = indexedBefore;
  _liveDelta.clear();
  _batchFreed.clear();

  // A database file deleted or replaced under the relay would take every commit with it.
  int moved = 0;
  const bool gone = sqlite3_file_control(_db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved;
  bool committed = !gone && exec(_db, "BEGIN IMMEDIATE");
  if (committed) {
    for (std::size_t i = 0; i < batch.size() && committed; ++i) {
      if (!batch[i].change) {
        for (const auto& e : batch[i].logged) {
          const int added = _writerStatements->insert(e->mailbox, e->envelope.id, e->envelope.createdAtMs,
                                                      e->expiresAtMs, e->logSeq, e->logOffset,
                                                      static_cast<std::int64_t>(e->envelope.payload.size()));
          if (added < 0) {
            committed = false;
            break;
          }
          if (added > 0) {
            auto& use = _liveDelta[e->logSeq];
            ++use.count;
            if (use.sinceMs == 0) use.sinceMs = e->envelope.createdAtMs;
          }
          indexed = std::max(indexed, e->envelope.id);
        }
        continue;
      }
      // A change needs a savepoint so that a refusal halfway leaves nothing behind.
      const auto deltaBefore = _liveDelta;
      _changeFreed.clear();
      exec(_db, "SAVEPOINT op");
      results[i] = _apply(batch[i].change->op, now);
      if (results[i].status != WriteStatus::ok) {
        exec(_db, "ROLLBACK TO op");
        _liveDelta = deltaBefore;
      } else {
        for (const auto& [mailbox, f] : _changeFreed) {
          auto& total = _batchFreed[mailbox];
          total.count += f.count;
          total.bytes += f.bytes;
        }
      }
      exec(_db, "RELEASE op");
      if (sqlite3_get_autocommit(_db)) committed = false;  // an I/O error rolled everything back
    }
    if (committed && indexed > indexedBefore) committed = _writerStatements->markIndexed(indexed);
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
    _reportDatabaseFailure(gone ? std::string("o arquivo ") + _path + " foi apagado ou trocado"
                                : std::string(sqlite3_errmsg(_db)));
    if (!sqlite3_get_autocommit(_db)) exec(_db, "ROLLBACK");
    _blobBytes = blobBytesBefore;
    if (hasUploads) _quotaUsed = std::move(quotaBefore);
    _quotaDay = quotaDayBefore;
    for (auto& r : results) r = WriteResult{};
    // Logged deposits are safe in the log and still served from memory: try them again, in
    // order. When stopping they stay in the log and go in at the next start.
    std::vector<Job> retry;
    for (auto& j : batch) {
      if (!j.change) retry.push_back(std::move(j));
    }
    if (!retry.empty()) {
      std::unique_lock lock(_mutex);
      if (!_stopping) {
        for (auto it = retry.rbegin(); it != retry.rend(); ++it) _queue.push_front(std::move(*it));
        _wake.wait_for(lock, kIndexRetry, [this] { return _stopping; });
      }
    }
  } else {
    _databaseFailure.clear();
    _releaseUsage(_batchFreed);
    {
      std::lock_guard lock(_liveMutex);
      _applyLiveDelta();
      _indexedThrough = indexed;
    }
    std::lock_guard lock(_recentMutex);
    for (const auto& j : batch) {
      for (const auto& e : j.logged) {
        auto it = _recent.find(e->mailbox);
        if (it == _recent.end()) continue;
        auto& list = it->second;
        while (!list.empty() && list.front()->envelope.id <= indexed) {
          _recentBytes -= list.front()->envelope.payload.size();
          --_recentCount;
          list.pop_front();
        }
        if (list.empty()) _recent.erase(it);
      }
    }
    _recentRoom.notify_all();
  }

  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (batch[i].change) batch[i].change->done(std::move(results[i]));
  }
}

void Store::_applyLiveDelta() {
  for (const auto& [seq, delta] : _liveDelta) {
    auto& use = _live[seq];
    use.count += delta.count;
    if (delta.sinceMs != 0 && (use.sinceMs == 0 || delta.sinceMs < use.sinceMs)) use.sinceMs = delta.sinceMs;
    if (use.count <= 0) _live.erase(seq);
  }
  _liveDelta.clear();
}

bool Store::_releasable(std::uint64_t seq, std::int64_t lastId) {
  std::lock_guard lock(_liveMutex);
  return lastId <= _indexedThrough.load() && _live.find(seq) == _live.end();
}

bool Store::_moveOutOfLog(std::int64_t now) {
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(_liveMutex);
    if (_live.size() < 2) return false;  // the newest segment is the one being written
    std::uint64_t oldest = UINT64_MAX;
    std::uint64_t newest = 0;
    for (const auto& [s, use] : _live) {
      oldest = std::min(oldest, s);
      newest = std::max(newest, s);
    }
    const auto& use = _live[oldest];
    if (oldest == newest || (_live.size() <= kMaxHeldSegments && use.sinceMs > now - _limits.logHoldMs)) return false;
    seq = oldest;
  }

  struct Row {
    std::int64_t id;
    std::int64_t offset;
    std::string mailbox;
    std::int64_t size;
  };
  std::vector<Row> rows;
  {
    Statement find(_db, "SELECT id, log_offset, mailbox, COALESCE(size, 0) FROM envelopes WHERE log_seq = ? LIMIT ?");
    if (!find) return false;
    find.bind(1, static_cast<std::int64_t>(seq)).bind(2, kMoveRowsPerCommit);
    while (find.step() == SQLITE_ROW) rows.push_back({find.integer(0), find.integer(1), find.bytes(2), find.integer(3)});
  }
  UsageMap freed;
  _liveDelta.clear();
  Statement move(_db, "UPDATE envelopes SET payload = ?, log_seq = NULL, log_offset = NULL WHERE id = ?");
  Statement drop(_db, "DELETE FROM envelopes WHERE id = ?");
  bool ok = move && drop && exec(_db, "BEGIN IMMEDIATE");
  std::string payload;
  std::int64_t lost = 0;
  for (const auto& row : rows) {
    if (!ok) break;
    if (_log->read(seq, row.offset, row.id, payload)) {
      ok = move.reset().bindText(1, payload).bind(2, row.id).step() == SQLITE_DONE;
    } else {
      ok = drop.reset().bind(1, row.id).step() == SQLITE_DONE;
      ++lost;
      auto& f = freed[row.mailbox];
      ++f.count;
      f.bytes += row.size;
    }
    --_liveDelta[seq].count;
  }
  ok = ok && exec(_db, "COMMIT");
  if (!ok) {
    std::fprintf(stderr, "[Relay] Falha ao mover envelopes do registro para o banco: %s\n", sqlite3_errmsg(_db));
    if (!sqlite3_get_autocommit(_db)) exec(_db, "ROLLBACK");
    _liveDelta.clear();
    return false;
  }
  if (lost > 0) {
    std::fprintf(stderr, "[Relay] %lld envelopes ilegíveis no registro de depósitos foram descartados\n",
                 static_cast<long long>(lost));
  }
  _releaseUsage(freed);
  std::lock_guard lock(_liveMutex);
  _applyLiveDelta();
  return !rows.empty();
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
        if constexpr (std::is_same_v<T, DepositWrite>) return WriteResult{};  // the log thread's
        else if constexpr (std::is_same_v<T, AckWrite>) return _ack(o);
        else if constexpr (std::is_same_v<T, BlobPartWrite>) return _blobPart(o, now);
        else return _sweep(now);
      },
      op);
}

// Steps a DELETE … RETURNING log_seq, size[, mailbox] to its end, noting each removed envelope's
// segment and what its mailbox frees; `mailbox` is the one all rows belong to, or null when the
// statement returns it.
bool Store::_deleteEnvelopes(sqlite3_stmt* del, std::int64_t& removed, const std::string* mailbox) {
  int rc;
  Usage* freed = mailbox ? &_changeFreed[*mailbox] : nullptr;
  while ((rc = sqlite3_step(del)) == SQLITE_ROW) {
    ++removed;
    if (sqlite3_column_type(del, 0) != SQLITE_NULL) {
      --_liveDelta[static_cast<std::uint64_t>(sqlite3_column_int64(del, 0))].count;
    }
    Usage& f = freed ? *freed
                     : _changeFreed[std::string(reinterpret_cast<const char*>(sqlite3_column_blob(del, 2)),
                                                static_cast<std::size_t>(sqlite3_column_bytes(del, 2)))];
    ++f.count;
    f.bytes += sqlite3_column_int64(del, 1);
  }
  return rc == SQLITE_DONE;
}

WriteResult Store::_ack(const AckWrite& op) {
  Statement del(_db,
                "DELETE FROM envelopes WHERE mailbox = ? AND id = ? "
                "RETURNING log_seq, COALESCE(size, length(CAST(payload AS BLOB)))");
  WriteResult r;
  if (!del) return r;
  for (std::int64_t id : op.ids) {
    del.reset().bindText(1, op.mailbox).bind(2, id);
    if (!_deleteEnvelopes(del.get(), r.removed, &op.mailbox)) return r;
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
  Statement envelopes(_db,
                      "DELETE FROM envelopes WHERE expires_at <= ? "
                      "RETURNING log_seq, COALESCE(size, length(CAST(payload AS BLOB))), mailbox");
  Statement parts(_db,
                  "DELETE FROM blob_parts WHERE blob_id IN (SELECT id FROM blobs WHERE expires_at <= ?)");
  Statement blobs(_db, "DELETE FROM blobs WHERE expires_at <= ?");
  envelopes.bind(1, now);
  if (!_deleteEnvelopes(envelopes.get(), r.removed, nullptr)) return r;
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
  if (!reader->db) {
    _reportReadFailure(error);
    return nullptr;
  }
  reader->pending = std::make_unique<Statement>(
      reader->db,
      "SELECT id, payload, created_at, log_seq, log_offset FROM envelopes "
      "WHERE mailbox = ? AND id > ? AND expires_at > ? ORDER BY id LIMIT ?");
  reader->blob = std::make_unique<Statement>(
      reader->db,
      "SELECT p.data FROM blob_parts p JOIN blobs b ON b.id = p.blob_id "
      "WHERE p.blob_id = ? AND p.idx = ? AND b.expires_at > ?");
  if (!*reader->pending || !*reader->blob) {
    _reportReadFailure(sqlite3_errmsg(reader->db));
    return nullptr;
  }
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
  const std::int64_t now = nowMs();
  // Memory first, then the database: an envelope the writer commits in between is then in one of
  // the two (it leaves memory only after its commit), never in neither.
  std::vector<LoggedPtr> recent;
  {
    std::lock_guard lock(_recentMutex);
    if (const auto it = _recent.find(mailbox); it != _recent.end()) {
      for (const auto& e : it->second) {
        if (recent.size() >= maxCount) break;
        if (e->envelope.id > afterId && e->expiresAtMs > now) recent.push_back(e);
      }
    }
  }

  auto reader = _takeReader();
  if (!reader) return std::nullopt;
  auto& q = *reader->pending;
  q.reset().bindText(1, mailbox).bind(2, afterId).bind(3, now).bind(4, static_cast<std::int64_t>(maxCount));
  std::vector<StoredEnvelope> stored;
  struct InLog {
    std::size_t index;
    std::int64_t seq;
    std::int64_t offset;
  };
  std::vector<InLog> inLog;
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) {
    if (sqlite3_column_type(q.get(), 3) != SQLITE_NULL) inLog.push_back({stored.size(), q.integer(3), q.integer(4)});
    stored.push_back({q.integer(0), q.bytes(1), q.integer(2)});
  }
  if (rc != SQLITE_DONE) _reportReadFailure(sqlite3_errmsg(reader->db));
  q.reset();
  _returnReader(std::move(reader));
  if (rc != SQLITE_DONE) return std::nullopt;
  // A read that worked makes the next failure news again.
  if (_readFailing.load(std::memory_order_relaxed)) _readFailing = false;
  std::vector<bool> gone(stored.size(), false);
  for (const auto& l : inLog) {
    if (!_readPayload(stored[l.index], l.seq, l.offset)) gone[l.index] = true;
  }
  if (!inLog.empty()) {
    std::size_t kept = 0;
    for (std::size_t k = 0; k < stored.size(); ++k) {
      if (gone[k]) continue;
      if (kept != k) stored[kept] = std::move(stored[k]);
      ++kept;
    }
    stored.resize(kept);
  }

  // A full page from the database may stop short of envelopes it holds; anything in memory past its
  // last id would then jump over them, and a client's cursor would never come back for them.
  const std::int64_t limit = stored.size() >= maxCount ? stored.back().id : INT64_MAX;
  std::vector<StoredEnvelope> out;
  std::size_t bytes = 0;
  auto take = [&](StoredEnvelope&& e) {
    if (out.size() >= maxCount || (!out.empty() && bytes + e.payload.size() > maxBytes)) return false;
    bytes += e.payload.size();
    out.push_back(std::move(e));
    return true;
  };
  std::size_t i = 0;
  std::size_t j = 0;
  for (;;) {
    while (j < recent.size() && (recent[j]->envelope.id > limit ||
                                 (i < stored.size() && recent[j]->envelope.id == stored[i].id))) {
      ++j;  // past the page, or the same envelope in both
    }
    const bool fromStored = i < stored.size() && (j >= recent.size() || stored[i].id < recent[j]->envelope.id);
    if (fromStored) {
      if (!take(std::move(stored[i++]))) break;
    } else if (j < recent.size()) {
      if (!take(StoredEnvelope(recent[j++]->envelope))) break;
    } else {
      break;
    }
  }
  return out;
}

bool Store::_readPayload(StoredEnvelope& e, std::int64_t seq, std::int64_t offset) {
  if (_log->read(static_cast<std::uint64_t>(seq), offset, e.id, e.payload)) return true;
  // The writer may have moved the payload into the row, and the segment been written over, since
  // the row was read: look again.
  auto reader = _takeReader();
  if (!reader) return false;
  bool found = false;
  {
    Statement again(reader->db, "SELECT payload, log_seq, log_offset FROM envelopes WHERE id = ?");
    if (again && again.bind(1, e.id).step() == SQLITE_ROW) {
      if (sqlite3_column_type(again.get(), 1) == SQLITE_NULL) {
        e.payload = again.bytes(0);
        found = true;
      } else {
        found = _log->read(static_cast<std::uint64_t>(again.integer(1)), again.integer(2), e.id, e.payload);
        if (!found) std::fprintf(stderr, "[Relay] Envelope %lld ilegível no registro de depósitos\n",
                                 static_cast<long long>(e.id));
      }
    }
  }
  _returnReader(std::move(reader));
  return found;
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
  } else {
    _reportReadFailure(sqlite3_errmsg(reader->db));
  }
  q.reset();
  _returnReader(std::move(reader));
  return result;
}

}  // namespace brindamel::relay

// Durable storage of envelopes and blob parts in SQLite (WAL) under the data folder.
//
// Deposits go through the log thread: it writes everything queued while the previous batch was
// syncing to the deposit log in one write and one fdatasync, answers each caller once that is on
// disk, and hands the batch to the database writer. Until the writer has them in a commit, fresh
// envelopes are served from memory, so fetches and push backlogs see them at once. The database
// indexes them with their payloads left in the log; most are acknowledged within seconds and never
// cost a payload write there. Those still waiting after `StoreLimits::logHoldMs` move into their
// rows, so that the log can write over its segments.
//
// Every other change (acknowledgements, blob parts, sweeps) goes through the database writer
// thread, which commits the deposits and changes queued meanwhile in one transaction, so a burst
// costs one WAL fsync; each caller is answered only after its change is committed. Reads use their
// own connections and never wait for either thread.
#pragma once

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "deposit_log.h"

struct sqlite3;
struct sqlite3_stmt;

namespace brindamel::relay {

struct StoredEnvelope {
  std::int64_t id = 0;
  std::string payload;
  std::int64_t createdAtMs = 0;
};

// A deposit as it is pushed to the mailbox's sockets.
struct Deposited {
  std::string mailbox;
  StoredEnvelope envelope;
};

struct DepositWrite {
  std::string mailbox;
  std::string payload;
  std::int64_t ttlSeconds = 0;
};

struct AckWrite {
  std::string mailbox;
  std::vector<std::int64_t> ids;
};

struct BlobPartWrite {
  std::string blobId;
  std::int64_t index = 0;
  std::int64_t parts = 0;
  std::int64_t size = 0;
  std::string data;
  std::string client;  // the uploader's address, for the daily quota
};

struct SweepWrite {};

using WriteOp = std::variant<DepositWrite, AckWrite, BlobPartWrite, SweepWrite>;

enum class WriteStatus {
  ok,
  failed,           // the database refused; nothing was stored
  blobMismatch,     // the part's "n" or "size" differ from the blob's first part
  blobConflict,     // this part index already holds other bytes
  blobTooLarge,     // the parts would exceed the blob's declared size
  storageFull,      // the relay's blob space is used up
  quotaReached,     // the uploader's daily blob allowance is used up
  mailboxFull,      // the mailbox holds as many envelopes, or bytes of them, as it may
  envelopesFull,    // the relay's envelope space is used up
  busy,             // too many changes are waiting already; nothing was queued
};

struct WriteResult {
  WriteStatus status = WriteStatus::failed;
  StoredEnvelope envelope;  // for a deposit: its id and creation time (payload left empty)
  std::int64_t removed = 0;  // for an acknowledgement or a sweep: rows removed
};

struct StoreLimits {
  std::int64_t maxEnvelopeTtlSeconds = 0;
  std::int64_t blobTtlSeconds = 0;
  std::int64_t blobStorageBytes = 0;
  std::int64_t blobDailyQuotaBytes = 0;
  // How long an envelope's payload may stay in the deposit log before it moves into the database.
  std::int64_t logHoldMs = 60 * 1000;
  std::int64_t maxMailboxEnvelopes = INT64_MAX;
  std::int64_t maxMailboxBytes = INT64_MAX;
  std::int64_t envelopeStorageBytes = INT64_MAX;
};

[[nodiscard]] std::int64_t nowMs();

class Store {
 public:
  using Done = std::function<void(WriteResult)>;
  // Runs on the log thread once a batch of deposits is on disk, before their callers are
  // answered; it should only hand them on.
  using DepositListener = std::function<void(std::vector<std::shared_ptr<const Deposited>>)>;

  // Opens (and creates) the database in `dataDir`; nullptr with `error` set on failure.
  [[nodiscard]] static std::unique_ptr<Store> open(const std::string& dataDir, StoreLimits limits,
                                                   std::string& error);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  void setDepositListener(DepositListener listener);

  // Queues a change; `done` runs on a store thread once the change is durable or has failed. When
  // too much is queued already (acknowledgements above all, which cost the writer one delete per
  // id), `done` gets `busy` at once.
  void submit(WriteOp op, Done done);

  // Finishes the queued changes, then stops the store's threads. Later submissions fail at once.
  void stop();

  // Highest envelope id the database holds in a synced commit; for tests.
  [[nodiscard]] std::int64_t indexedThrough() const { return _indexedThrough.load(); }

  // The mailbox's unexpired envelopes with an id above `afterId`, oldest first: at most
  // `maxCount`, and no more than `maxBytes` of payload unless the first alone is larger.
  // nullopt when the database could not be read.
  [[nodiscard]] std::optional<std::vector<StoredEnvelope>> pending(const std::string& mailbox,
                                                                   std::int64_t afterId,
                                                                   std::size_t maxCount,
                                                                   std::size_t maxBytes);

  enum class BlobRead { found, missing, failed };
  [[nodiscard]] BlobRead blobPart(const std::string& blobId, std::int64_t index, std::string& out);

 private:
  struct Pending {
    WriteOp op;
    Done done;
  };
  // A deposit on disk in the log, not yet known to be in a synced database commit.
  struct Logged : Deposited {
    std::int64_t expiresAtMs = 0;
    std::uint64_t logSeq = 0;
    std::int64_t logOffset = 0;
  };
  // How many of the database's envelopes keep their payload in one log segment.
  struct SegmentUse {
    std::int64_t count = 0;
    std::int64_t sinceMs = 0;  // creation time of the oldest of them
  };
  using LoggedPtr = std::shared_ptr<const Logged>;
  // One unit of the database writer's queue: a logged batch to index, or a change to apply.
  struct Job {
    std::vector<LoggedPtr> logged;
    std::optional<Pending> change;
  };
  // Stored envelopes of one mailbox.
  struct Usage {
    std::int64_t count = 0;
    std::int64_t bytes = 0;
  };
  using UsageMap = std::unordered_map<std::string, Usage>;
  struct Reader;
  struct WriterStatements;

  Store(std::string path, StoreLimits limits);
  bool _openWriter(std::string& error);
  bool _openLog(const std::string& dir, std::string& error);
  void _runLog();
  void _logBatch(std::vector<Pending>& batch);
  void _run();
  void _commitBatch(std::vector<Job>& batch);
  WriteResult _apply(WriteOp& op, std::int64_t now);
  bool _deleteEnvelopes(sqlite3_stmt* del, std::int64_t& removed, const std::string* mailbox);
  bool _loadUsage();
  WriteStatus _admit(const DepositWrite& d);
  void _releaseUsage(const UsageMap& freed);
  void _reportDatabaseFailure(const std::string& cause);
  void _reportLogFailure(const std::string& cause);
  void _reportReadFailure(const std::string& cause);
  void _applyLiveDelta();
  bool _releasable(std::uint64_t seq, std::int64_t lastId);
  bool _moveOutOfLog(std::int64_t now);
  bool _readPayload(StoredEnvelope& e, std::int64_t seq, std::int64_t offset);
  WriteResult _ack(const AckWrite& op);
  WriteResult _blobPart(const BlobPartWrite& op, std::int64_t now);
  WriteResult _sweep(std::int64_t now);
  std::int64_t _blobBytesOnDisk();
  std::unique_ptr<Reader> _takeReader();
  void _returnReader(std::unique_ptr<Reader> reader);

  const std::string _path;
  const StoreLimits _limits;
  sqlite3* _db = nullptr;  // the writer's connection; used on the writer thread only
  std::unique_ptr<WriterStatements> _writerStatements;

  // The log thread's queue and state.
  std::unique_ptr<DepositLog> _log;
  std::mutex _logMutex;
  std::condition_variable _logWake;
  std::deque<Pending> _logQueue;
  bool _logStopping = false;
  std::atomic<bool> _stopRequested{false};
  std::thread _logger;
  std::int64_t _nextId = 1;

  // Logged deposits by mailbox, oldest first, until the database writer has committed them.
  std::mutex _recentMutex;
  std::condition_variable _recentRoom;
  std::unordered_map<std::string, std::deque<LoggedPtr>> _recent;
  std::size_t _recentBytes = 0;
  std::size_t _recentCount = 0;
  std::atomic<std::int64_t> _indexedThrough{0};

  // Log segments the database points into. Changed only together with `_indexedThrough`, under
  // `_liveMutex`, so the log thread never sees a segment as unused while rows still point at it.
  std::mutex _liveMutex;
  std::unordered_map<std::uint64_t, SegmentUse> _live;
  std::unordered_map<std::uint64_t, SegmentUse> _liveDelta;  // writer thread: the open transaction's

  // The database writer's queue.
  std::mutex _mutex;
  std::condition_variable _wake;
  std::deque<Job> _queue;
  std::size_t _queuedChanges = 0;  // jobs in `_queue` that are changes, not logged batches
  std::size_t _queuedBytes = 0;    // payload bytes of the logged batches in `_queue`
  std::size_t _queuedAckIds = 0;   // ids of the acknowledgements in `_queue`
  std::unordered_map<std::string, int> _queuedAcks;  // acknowledgements in `_queue` by mailbox
  bool _stopping = false;
  std::thread _writer;
  DepositListener _listener;

  // Stored envelopes by mailbox and in all: the log thread adds each deposit it takes, the writer
  // takes off what its commits delete.
  std::mutex _usageMutex;
  UsageMap _usage;
  std::int64_t _envelopeBytes = 0;

  // Writer-thread state.
  UsageMap _changeFreed;  // what the change being applied deletes
  UsageMap _batchFreed;   // what the open transaction deletes
  std::string _databaseFailure;  // the last one logged, so that a lasting failure is logged once
  std::string _logFailure;       // the same for the log thread
  std::atomic<bool> _readFailing{false};  // the same for reads, from any thread
  std::int64_t _blobBytes = 0;
  std::int64_t _quotaDay = 0;
  std::map<std::string, std::int64_t> _quotaUsed;

  std::mutex _readersMutex;
  std::vector<std::unique_ptr<Reader>> _readers;

  // Copying the WAL back into the database file takes random writes and two fsyncs; done by the
  // writer it would stall every deposit behind it, so a thread of its own does it.
  static int _walHook(void* self, sqlite3* db, const char* name, int pages);
  void _runCheckpoints();
  sqlite3* _checkpointDb = nullptr;
  std::thread _checkpointer;
  std::mutex _checkpointMutex;
  std::condition_variable _checkpointWake;
  int _walPages = 0;  // WAL size after the last commit, in pages
  bool _checkpointDue = false;
  bool _checkpointStopping = false;
};

}  // namespace brindamel::relay

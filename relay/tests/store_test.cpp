/*
 * Exercises the deposit log by itself and the store built on it, using real files in a temporary
 * directory. The log tests encode records into batches, append them, and open the directory again
 * to see what is found. The store tests submit writes, wait for their callbacks and read mailboxes
 * back by page, often across a restart. Together they check that an answered deposit stays
 * readable while it moves from memory and log into the database, and that acknowledged or
 * overwritten records do not come back.
 */
#include "store.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "deposit_log.h"

namespace brindamel::relay {
namespace {

namespace fs = std::filesystem;

const std::string kBox(64, 'a');
const std::string kOther(64, 'b');

// Declare it before the store or log that uses it: locals are destroyed in reverse order, so the
// files are closed before the directory is removed.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "relay-store-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer.
    path = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
  std::string path;
};

std::string logDir(const TempDir& dir) { return dir.path + "/deposit-log"; }

StoreLimits limits() { return {30 * 24 * 3600, 7 * 24 * 3600, 1 << 30, 1 << 30}; }

// Returns null when opening fails. ASSERT cannot be used in a function that returns a value, so
// callers assert on the pointer themselves.
std::unique_ptr<Store> openStore(const TempDir& dir) {
  std::string error;
  auto store = Store::open(dir.path, limits(), error);
  EXPECT_TRUE(store) << error;
  return store;
}

// Turns the callback interface into a blocking call. The promise lives on this stack frame, which
// get() keeps in place until the callback has set the result; a callback that never came would
// hang the test.
WriteResult submitAndWait(Store& store, WriteOp op) {
  std::promise<WriteResult> promise;
  auto future = promise.get_future();
  store.submit(std::move(op), [&promise](WriteResult r) { promise.set_value(std::move(r)); });
  return future.get();
}

// Returns the id the store assigned. The envelope lives for 3600 seconds, longer than these tests
// need.
std::int64_t deposit(Store& store, const std::string& mailbox, const std::string& payload) {
  const auto r = submitAndWait(store, DepositWrite{mailbox, payload, 3600});
  EXPECT_EQ(r.status, WriteStatus::ok);
  return r.envelope.id;
}

// Reads from cursor 0 with limits wide enough to get a test's whole mailbox in one page, in the
// order the store returns it.
std::vector<std::string> payloads(Store& store, const std::string& mailbox) {
  std::vector<std::string> out;
  const auto page = store.pending(mailbox, 0, 1000, 1 << 30);
  for (const auto& e : page.value()) out.push_back(e.payload);
  return out;
}

// Gives the index about five seconds to reach the id. A failed ASSERT here ends only this helper,
// not the test that called it.
void waitIndexed(Store& store, std::int64_t id) {
  for (int i = 0; i < 500 && store.indexedThrough() < id; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(store.indexedThrough(), id);
}

std::string batchOf(const std::vector<LogRecord>& records) {
  std::string batch;
  for (const auto& r : records) DepositLog::encode(batch, r.id, r.createdAtMs, r.expiresAtMs, r.mailbox, r.payload);
  return batch;
}

// Times are in milliseconds, so the record expires one hour after it was made.
LogRecord record(std::int64_t id, std::string payload, const std::string& mailbox = kBox) {
  const std::int64_t now = nowMs();
  return {id, now, now + 3600 * 1000, mailbox, std::move(payload)};
}

// Appends as the store does, with every segment whose ids are all up to `indexedThrough` free.
bool append(DepositLog& log, std::string& batch, std::int64_t lastId, std::int64_t indexedThrough,
            DepositLog::Placement* where = nullptr) {
  DepositLog::Placement placement;
  // The log hands the lambda a segment's last id. With indexedThrough at 3, a segment ending at 3
  // may be reused and one ending at 5 may not; with 0, no segment ending at id 1 or later is free.
  const bool ok = log.append(
      batch, lastId, [&](std::uint64_t, std::int64_t last) { return last <= indexedThrough; }, placement);
  if (where) *where = placement;
  return ok;
}

std::vector<std::int64_t> idsOf(const std::vector<LogRecord>& records) {
  std::vector<std::int64_t> ids;
  for (const auto& r : records) ids.push_back(r.id);
  return ids;
}

// Two batches go in separately and must come back as one run of ids, 1 to 5, after the log is
// closed and opened again.
TEST(DepositLog, RecordsComeBackInOrderAndReadingStopsAtATornRecord) {
  TempDir dir;
  std::vector<LogRecord> found;
  std::string error;
  const std::vector<LogRecord> first{record(1, "um"), record(2, "", kOther), record(3, std::string(5000, 'x'))};
  const std::vector<LogRecord> second{record(4, "quatro"), record(5, "cinco")};
  {
    auto log = DepositLog::open(logDir(dir), found, error);
    ASSERT_TRUE(log) << error;
    EXPECT_TRUE(found.empty());
    auto a = batchOf(first);
    auto b = batchOf(second);
    ASSERT_TRUE(append(*log, a, 3, 0));
    ASSERT_TRUE(append(*log, b, 5, 0));
  }
  auto log = DepositLog::open(logDir(dir), found, error);
  ASSERT_TRUE(log) << error;
  ASSERT_EQ(idsOf(found), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(found[i].mailbox, first[i].mailbox);
    std::string payload;
    // The payload is fetched from disk by the segment and offset found on opening, which checks
    // those positions as well as the bytes.
    EXPECT_TRUE(log->read(found[i].seq, found[i].offset, found[i].id, payload));
    EXPECT_EQ(payload, first[i].payload);
    EXPECT_EQ(found[i].createdAtMs, first[i].createdAtMs);
    EXPECT_EQ(found[i].expiresAtMs, first[i].expiresAtMs);
  }
  log.reset();

  // A crash in the middle of the second batch's write: its last record is damaged.
  const auto end = DepositLog::kHeaderBytes + batchOf(first).size() + batchOf(second).size();
  {
    // Opening for both reading and writing keeps the contents; writing alone would truncate the
    // file.
    std::fstream f(logDir(dir) + "/deposits-0.log", std::ios::in | std::ios::out | std::ios::binary);
    // This is the last byte but one of record 5, since the header and both batches fill the file
    // up to `end`.
    f.seekp(static_cast<std::streamoff>(end - 2));
    f.put('?');
  }
  found.clear();
  log = DepositLog::open(logDir(dir), found, error);
  ASSERT_TRUE(log) << error;
  // Record 4 was written in the same batch and survives: the damage costs the torn record, not its
  // whole batch.
  EXPECT_EQ(idsOf(found), (std::vector<std::int64_t>{1, 2, 3, 4}));
}

TEST(DepositLog, AReusedSegmentNeverYieldsItsOldRecords) {
  TempDir dir;
  std::vector<LogRecord> found;
  std::string error;
  auto log = DepositLog::open(logDir(dir), found, error);
  ASSERT_TRUE(log) << error;
  // 1 MiB records. Nothing indexed yet: the first segment fills and a second one is made.
  const std::string big(1024 * 1024, 'p');
  std::int64_t id = 0;
  std::vector<std::int64_t> firstSegment;
  // The record that brings the count to two lies in the second segment, so its id is not added to
  // firstSegment.
  while (log->segmentCount() < 2) {
    ++id;
    auto batch = batchOf({record(id, big)});
    ASSERT_TRUE(append(*log, batch, id, 0));
    if (log->segmentCount() == 1) firstSegment.push_back(id);
  }
  const std::int64_t secondStart = id;
  // The first segment's records are indexed now; once the second fills, the first is taken again.
  const std::int64_t indexed = firstSegment.back();
  // If a segment holds N of these records, the second already has one and takes N-1 more; the Nth
  // then has to go into the first segment again.
  for (std::size_t i = 0; i < firstSegment.size(); ++i) {
    ++id;
    auto batch = batchOf({record(id, big)});
    ASSERT_TRUE(append(*log, batch, id, indexed));
  }
  EXPECT_EQ(log->segmentCount(), 2u);  // no third file
  ++id;
  // The newest record sits in a reused segment that once held more, so reading must end after it
  // and not run on into older data.
  auto small = batchOf({record(id, "novo")});
  ASSERT_TRUE(append(*log, small, id, indexed));
  log.reset();

  found.clear();
  log = DepositLog::open(logDir(dir), found, error);
  ASSERT_TRUE(log) << error;
  const auto ids = idsOf(found);
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.back(), id);
  // The first file now holds the newest ids, so records must be ordered by id and not by file.
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  for (auto old : firstSegment) EXPECT_EQ(std::count(ids.begin(), ids.end(), old), 0) << old;
  // The second segment was never free, because its ids lie above `indexed`; it must come back from
  // its first record.
  EXPECT_EQ(ids.front(), secondStart);
}

// The same mailbox is read right after the deposits, when the index may still lag, and again once
// it has caught up; both reads must agree.
TEST(Store, ServesDepositsBeforeAndAfterIndexingAndAcksSurviveARestart) {
  TempDir dir;
  std::int64_t last = 0;
  {
    auto store = openStore(dir);
    ASSERT_TRUE(store);
    const auto a = deposit(*store, kBox, "a");
    deposit(*store, kOther, "other");
    deposit(*store, kBox, "b");
    last = deposit(*store, kBox, "c");
    EXPECT_EQ(payloads(*store, kBox), (std::vector<std::string>{"a", "b", "c"}));
    waitIndexed(*store, last);
    EXPECT_EQ(payloads(*store, kBox), (std::vector<std::string>{"a", "b", "c"}));

    // Id 999999 does not exist: it causes no error and is not counted, so removed is 1.
    const auto r = submitAndWait(*store, AckWrite{kBox, {a, 999999}});
    EXPECT_EQ(r.status, WriteStatus::ok);
    EXPECT_EQ(r.removed, 1);
    EXPECT_EQ(payloads(*store, kBox), (std::vector<std::string>{"b", "c"}));
  }
  // The log still holds "a"; the restart must not bring it back.
  auto store = openStore(dir);
  ASSERT_TRUE(store);
  EXPECT_EQ(payloads(*store, kBox), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(payloads(*store, kOther), (std::vector<std::string>{"other"}));
  // Ids must keep growing over a restart, or a new envelope could fall below a reader's cursor and
  // be skipped.
  EXPECT_GT(deposit(*store, kBox, "d"), last);
}

// Follows one mailbox with room for two envelopes and 10 bytes through an acknowledgement and an
// expiry.
TEST(Store, AcknowledgedAndExpiredEnvelopesMakeRoomInAFullMailbox) {
  TempDir dir;
  auto l = limits();
  l.maxMailboxEnvelopes = 2;
  l.maxMailboxBytes = 10;
  std::string error;
  auto store = Store::open(dir.path, l, error);
  ASSERT_TRUE(store) << error;
  auto put = [&](const std::string& mailbox, const std::string& payload, std::int64_t ttl = 3600) {
    return submitAndWait(*store, DepositWrite{mailbox, payload, ttl});
  };
  const auto first = put(kBox, "12345");
  ASSERT_EQ(first.status, WriteStatus::ok);
  // Lives one second only. With "12345" the mailbox now holds two envelopes and 6 bytes, so the
  // next one is refused by count.
  ASSERT_EQ(put(kBox, "x", 1).status, WriteStatus::ok);
  EXPECT_EQ(put(kBox, "y").status, WriteStatus::mailboxFull);   // a third envelope
  EXPECT_EQ(put(kOther, "123456789").status, WriteStatus::ok);  // another mailbox is not touched

  ASSERT_EQ(submitAndWait(*store, AckWrite{kBox, {first.envelope.id}}).status, WriteStatus::ok);
  EXPECT_EQ(put(kBox, "1234567890").status, WriteStatus::mailboxFull);  // 11 bytes with "x"
  // 9 bytes plus the 1 of "x" make exactly 10: the limit itself is still allowed.
  EXPECT_EQ(put(kBox, "123456789").status, WriteStatus::ok);

  // Just past the one-second life of "x", so that the sweep finds it expired.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ(submitAndWait(*store, SweepWrite{}).status, WriteStatus::ok);
  // The sweep leaves one envelope of 9 bytes; "z" fills both limits exactly and a second "z"
  // breaks both.
  EXPECT_EQ(put(kBox, "z").status, WriteStatus::ok);
  EXPECT_EQ(put(kBox, "z").status, WriteStatus::mailboxFull);
}

// Submits 200 acknowledgements of 1000 ids each without waiting, so that they pile up for one
// mailbox.
TEST(Store, BusyWhenOneMailboxQueuesTooManyAcknowledgements) {
  TempDir dir;
  auto store = openStore(dir);
  ASSERT_TRUE(store);
  std::vector<std::int64_t> ids(1000);
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::int64_t>(i + 1);
  std::mutex mutex;
  std::map<WriteStatus, int> seen;
  std::atomic<int> done{0};
  constexpr int kAcks = 200;
  for (int i = 0; i < kAcks; ++i) {
    // The callback refers to locals of this test and may run on another thread, hence the lock and
    // the wait for all 200 answers below.
    store->submit(AckWrite{kBox, ids}, [&](WriteResult r) {
      std::lock_guard lock(mutex);
      ++seen[r.status];
      ++done;
    });
  }
  // Another mailbox still gets its acknowledgement in.
  EXPECT_EQ(submitAndWait(*store, AckWrite{kOther, {1}}).status, WriteStatus::ok);
  for (int i = 0; i < 500 && done < kAcks; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Once the count is complete every callback has written its status, so `seen` can be read
  // without the lock.
  ASSERT_EQ(done.load(), kAcks);
  // How many are refused depends on timing; only that both outcomes occur is fixed.
  EXPECT_GT(seen[WriteStatus::busy], 0);
  EXPECT_GT(seen[WriteStatus::ok], 0);
}

TEST(Store, DepositsOnlyTheLogHeldAreRecoveredOnceAndPagesStayContiguous) {
  TempDir dir;
  {
    // Opened and closed once so that the database exists, still empty, before the log gets records
    // behind its back.
    auto store = openStore(dir);
    ASSERT_TRUE(store);
  }
  {
    // As a relay leaves it when killed after answering deposits its database never took in.
    std::vector<LogRecord> found;
    std::string error;
    auto log = DepositLog::open(logDir(dir), found, error);
    ASSERT_TRUE(log) << error;
    std::vector<LogRecord> records;
    for (int i = 1; i <= 5; ++i) records.push_back(record(i, "p" + std::to_string(i)));
    auto batch = batchOf(records);
    ASSERT_TRUE(append(*log, batch, 5, 0));
  }
  {
    auto store = openStore(dir);
    ASSERT_TRUE(store);
    // No waiting here: recovery from the log must be complete when open returns.
    EXPECT_EQ(store->indexedThrough(), 5);
    // New deposits sit in memory for a while; paging across both must neither skip nor repeat.
    for (int i = 6; i <= 8; ++i) EXPECT_EQ(deposit(*store, kBox, "p" + std::to_string(i)), i);
    std::vector<std::int64_t> seen;
    std::int64_t cursor = 0;
    for (;;) {
      // With pages of three the reads give 1 to 3, 4 to 6, 7 and 8, then an empty page. The second
      // page joins recovered envelopes with new ones.
      const auto page = store->pending(kBox, cursor, 3, 1 << 20).value();
      if (page.empty()) break;
      EXPECT_LE(page.size(), 3u);
      for (const auto& e : page) seen.push_back(e.id);
      cursor = page.back().id;
    }
    EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  }
  auto store = openStore(dir);
  ASSERT_TRUE(store);
  // A further restart reads the log again; eight and not more shows that nothing was taken in
  // twice.
  EXPECT_EQ(payloads(*store, kBox).size(), 8u);
  EXPECT_EQ(deposit(*store, kBox, "p9"), 9);
}

// Counts rows with no log position, whose payload is in the row itself. It uses its own read-only
// connection while the store is running, and returns -1 when the query cannot run, so a polling
// caller simply tries again.
std::int64_t rowsWithPayloadInDatabase(const TempDir& dir) {
  sqlite3* db = nullptr;
  std::int64_t n = -1;
  if (sqlite3_open_v2((dir.path + "/relay.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM envelopes WHERE log_seq IS NULL", -1, &q, nullptr);
    if (q && sqlite3_step(q) == SQLITE_ROW) n = sqlite3_column_int64(q, 0);
    // Finalizing a null statement does nothing, and a handle needs closing even after a failed
    // open, so both calls run on every path.
    sqlite3_finalize(q);
  }
  sqlite3_close(db);
  return n;
}

TEST(Store, PayloadsLeftWaitingMoveIntoTheDatabaseAndOutliveTheirSegment) {
  TempDir dir;
  auto held = limits();
  held.logHoldMs = 0;  // every segment but the newest moves at once
  std::string error;
  auto store = Store::open(dir.path, held, error);
  ASSERT_TRUE(store) << error;
  // 1 MiB payloads: six segments' worth, so the first ones are written over again.
  std::vector<std::string> sent;
  for (int i = 0; i < 90; ++i) {
    // The index at the end makes each payload different, so a mix-up between two envelopes with
    // the same letter would show.
    sent.push_back(std::string(1024 * 1024, static_cast<char>('A' + i % 26)) + std::to_string(i));
    deposit(*store, kBox, sent.back());
  }
  for (int i = 0; i < 500 && rowsWithPayloadInDatabase(dir) < 75; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // At about 15 payloads a segment, 75 of the 90 are those outside the newest segment, which is
  // not moved.
  EXPECT_GE(rowsWithPayloadInDatabase(dir), 75);
  // Fewer files than the six segments written means that some were reused.
  EXPECT_LT(std::distance(fs::directory_iterator(logDir(dir)), fs::directory_iterator()), 6);
  // Part of this comes from the database and part from the log, yet it must read as one ordered
  // mailbox.
  EXPECT_EQ(payloads(*store, kBox), sent);
  store.reset();

  store = Store::open(dir.path, held, error);
  ASSERT_TRUE(store) << error;
  EXPECT_EQ(payloads(*store, kBox), sent);
}

// Builds a table by hand without the log_seq column; opening the store must adapt it and keep its
// row.
TEST(Store, ADatabaseFromBeforeTheLogKeepsItsEnvelopes) {
  TempDir dir;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir.path + "/relay.sqlite").c_str(), &db), SQLITE_OK);
  const std::string old =
      "PRAGMA journal_mode=WAL;"
      "CREATE TABLE envelopes(id INTEGER PRIMARY KEY AUTOINCREMENT, mailbox TEXT NOT NULL, "
      "payload TEXT NOT NULL, created_at INTEGER NOT NULL, expires_at INTEGER NOT NULL);"
      "INSERT INTO envelopes(mailbox, payload, created_at, expires_at) VALUES('" + kBox + "', 'antigo', 1, " +
      std::to_string(nowMs() + 3600 * 1000) + ");";
  ASSERT_EQ(sqlite3_exec(db, old.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  auto store = openStore(dir);
  ASSERT_TRUE(store);
  // The old row took id 1, so numbering goes on from the existing table.
  EXPECT_EQ(deposit(*store, kBox, "novo"), 2);
  EXPECT_EQ(payloads(*store, kBox), (std::vector<std::string>{"antigo", "novo"}));
}

}  // namespace
}  // namespace brindamel::relay

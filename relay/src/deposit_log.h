// Append-only log of accepted deposits, in front of the database.
//
// A deposit is answered once it is in this log and the log is on disk: one sequential write and
// one fdatasync per batch, far cheaper than the scattered page writes an indexed database commit
// needs. The database picks the deposits up behind it in large transactions; a segment is written
// over again once every deposit in it is in a synced database commit.
//
// Segments are files "deposits-<slot>.log" in the log folder. Each begins with a header naming its
// sequence number; every record's checksum covers that number, so records left over from a
// segment's earlier use never read as current ones. Reading a segment stops at the first record
// that does not check out: nothing after a torn write was ever acknowledged.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace brindamel::relay {

struct LogRecord {
  std::int64_t id = 0;
  std::int64_t createdAtMs = 0;
  std::int64_t expiresAtMs = 0;
  std::string mailbox;
  std::string payload;  // left empty by `open`; `read` fetches it
  std::int64_t payloadSize = 0;
  // Where the record lies: its segment's sequence number and its offset in that segment.
  std::uint64_t seq = 0;
  std::int64_t offset = 0;
};

class DepositLog {
 public:
  // A new segment reserves this much; a batch that does not fit in what is left of the current
  // segment starts the next one (a single larger batch makes its segment larger).
  static constexpr std::int64_t kSegmentBytes = 16 * 1024 * 1024;
  static constexpr std::int64_t kHeaderBytes = 32;

  // Opens (and creates) `dir` and hands every record found in its segments to `visit`, in the
  // order they were written, one at a time. Every segment holding records stays as it is until
  // `releasable` says otherwise. nullptr with `error` set when the folder cannot be used.
  [[nodiscard]] static std::unique_ptr<DepositLog> open(const std::string& dir,
                                                        const std::function<void(const LogRecord&)>& visit,
                                                        std::string& error);
  // The same, collecting the records; for tests.
  [[nodiscard]] static std::unique_ptr<DepositLog> open(const std::string& dir,
                                                        std::vector<LogRecord>& records,
                                                        std::string& error);
  ~DepositLog();
  DepositLog(const DepositLog&) = delete;
  DepositLog& operator=(const DepositLog&) = delete;

  // Appends one record to `batch` (checksum left for `append` to fill in); returns the record's
  // offset within the batch.
  static std::size_t encode(std::string& batch, std::int64_t id, std::int64_t createdAtMs,
                            std::int64_t expiresAtMs, std::string_view mailbox, std::string_view payload);

  // Asked, on the appending thread, whether a written segment (its sequence number and highest
  // id) may be written over.
  using Releasable = std::function<bool(std::uint64_t seq, std::int64_t lastId)>;

  struct Placement {
    std::uint64_t seq = 0;
    std::int64_t offset = 0;  // where the batch starts in that segment
  };

  // Writes the encoded records and returns once they are on disk. `lastId` is the batch's highest
  // id. False when the write or the sync failed, or when the folder or the segment was deleted
  // meanwhile; the segment is then closed to further writes, so a partly written batch is never
  // followed by acknowledged ones, and `error` says why.
  [[nodiscard]] bool append(std::string& batch, std::int64_t lastId, const Releasable& releasable,
                            Placement& placement);

  // Frees the segments `releasable` allows; returns how many still hold records (the current one
  // included).
  std::size_t release(const Releasable& releasable);

  // The payload of record `id` at `offset` of segment `seq`; false when that segment is gone or
  // the bytes there are not that record. Safe from any thread.
  [[nodiscard]] bool read(std::uint64_t seq, std::int64_t offset, std::int64_t id,
                          std::string& payload) const;

  // Segment files currently held (in use and kept for reuse); for tests.
  [[nodiscard]] std::size_t segmentCount() const;

  // Why the last `append` failed; empty after one that succeeded.
  [[nodiscard]] const std::string& error() const { return _error; }

 private:
  struct File {
    explicit File(int f) : fd(f) {}
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    const int fd;
  };
  struct Segment {
    int slot = 0;
    std::shared_ptr<File> file;
    std::uint64_t seq = 0;
    std::int64_t offset = 0;  // where the next record goes
    std::int64_t lastId = 0;  // highest id written into it since its header
  };

  explicit DepositLog(std::string dir);
  std::string _path(int slot) const;
  bool _startSegment(const Releasable& releasable);
  bool _createSegment(Segment& out);
  void _release(const Releasable& releasable);
  void _publish(const Segment& segment);
  void _withdraw(std::uint64_t seq);
  bool _fail(std::string cause);
  void _retire();

  const std::string _dir;
  int _dirFd = -1;
  // The folder the log was opened in; segments are created only while `_dir` is still it.
  std::uint64_t _dirDevice = 0;
  std::uint64_t _dirInode = 0;
  std::string _error;
  std::uint64_t _nextSeq = 1;
  bool _haveCurrent = false;
  Segment _current;
  std::deque<Segment> _sealed;  // written, waiting for the database to take their records
  std::vector<Segment> _free;   // reusable

  // Segments whose records may be read, by sequence number.
  mutable std::mutex _readableMutex;
  std::unordered_map<std::uint64_t, std::shared_ptr<File>> _readable;
};

}  // namespace brindamel::relay

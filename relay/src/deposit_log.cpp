/*
 * Stores deposits as checksummed records in a set of slot files and finds them again after a
 * restart. `encode` builds a batch in memory; `append` picks the segment, fills in the checksums
 * that depend on it, writes and syncs. A segment goes from current to sealed to free and back to
 * current under a new sequence number, or its file is deleted. `open` rebuilds these lists from
 * the files, and `read` fetches one payload by its position. Only the `_readable` map has a lock,
 * so `append` and `release` must not run at the same time, while `read` may run beside them.
 */
#include "deposit_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>

#include <zlib.h>

namespace brindamel::relay {
namespace {

constexpr char kMagic[8] = {'B', 'R', 'L', 'Y', 'L', 'O', 'G', '1'};
constexpr std::uint8_t kDepositRecord = 1;
constexpr std::size_t kRecordHead = 8;  // body length + checksum
// Type, id, creation time, expiry time and mailbox length: 27 bytes, so the smallest record takes
// 35 with its head.
constexpr std::size_t kBodyFixed = 1 + 8 + 8 + 8 + 2;
// Empty segments kept for reuse; more than this are deleted.
constexpr std::size_t kMaxFreeSegments = 3;

void putU16(char* p, std::uint16_t v) {
  for (int i = 0; i < 2; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
void putU32(char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
void putU64(char* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
std::uint64_t getLE(const char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// Runs the CRC over the 8 bytes of `seq` and then the body. The length field is not covered, so
// `parseRecords` and `read` bound it first. `SegmentReader::checksum` must give the same value, or
// records written by `append` would be refused at the next start.
std::uint32_t recordChecksum(std::uint64_t seq, const char* body, std::size_t size) {
  char seqBytes[8];
  putU64(seqBytes, seq);
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(seqBytes), sizeof seqBytes);
  // zlib takes lengths as uInt; bodies are far below 4 GiB, but stay exact anyway.
  while (size > 0) {
    const auto chunk = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(body), chunk);
    body += chunk;
    size -= chunk;
  }
  return static_cast<std::uint32_t>(crc);
}

void makeHeader(char (&header)[DepositLog::kHeaderBytes], std::uint64_t seq) {
  std::memset(header, 0, sizeof header);
  std::memcpy(header, kMagic, sizeof kMagic);
  putU64(header + 8, seq);
  putU32(header + 16, static_cast<std::uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(header), 16)));
}

// `seq` is set only when the magic and the CRC both match, so in `open` a segment without a usable
// header keeps 0.
bool parseHeader(const char (&data)[DepositLog::kHeaderBytes], std::uint64_t& seq) {
  if (std::memcmp(data, kMagic, sizeof kMagic) != 0) return false;
  const auto crc = static_cast<std::uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(data), 16));
  if (getLE(data + 16, 4) != crc) return false;
  seq = getLE(data + 8, 8);
  return true;
}

// Reads up to `size` bytes at `at`; returns how many it got (fewer at the end of the file).
std::size_t readAt(int fd, char* out, std::size_t size, std::int64_t at) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = pread(fd, out + done, size - done, static_cast<off_t>(at + static_cast<std::int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// Sequential reads of a segment through one fixed buffer, so that reading a log back costs the
// buffer, not the log.
class SegmentReader {
 public:
  SegmentReader(int fd, std::int64_t size) : _fd(fd), _size(size), _buffer(kReadBuffer) {}

  // Bytes [at, at + n) of the file, valid until the next call; nullptr past its end. n is at most
  // the buffer's size.
  const char* view(std::int64_t at, std::size_t n) {
    if (at < 0 || n > _buffer.size() || at + static_cast<std::int64_t>(n) > _size) return nullptr;
    // A miss refills the buffer starting at `at`. With bytes 32 to 1048608 held, a request for 35
    // bytes at 1048600 runs past the end and reloads from 1048600, so the result is one contiguous
    // piece.
    if (at < _start || at + static_cast<std::int64_t>(n) > _start + static_cast<std::int64_t>(_length)) {
      _start = at;
      _length = readAt(_fd, _buffer.data(), _buffer.size(), at);
      if (n > _length) return nullptr;
    }
    return _buffer.data() + (at - _start);
  }

  // The record checksum over [at, at + size), read piecewise.
  std::optional<std::uint32_t> checksum(std::uint64_t seq, std::int64_t at, std::size_t size) {
    char seqBytes[8];
    putU64(seqBytes, seq);
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(seqBytes), sizeof seqBytes);
    while (size > 0) {
      const std::size_t piece = std::min(size, _buffer.size());
      const char* p = view(at, piece);
      if (!p) return std::nullopt;
      crc = crc32(crc, reinterpret_cast<const Bytef*>(p), static_cast<uInt>(piece));
      at += static_cast<std::int64_t>(piece);
      size -= piece;
    }
    return static_cast<std::uint32_t>(crc);
  }

 private:
  static constexpr std::size_t kReadBuffer = 1024 * 1024;
  const int _fd;
  const std::int64_t _size;
  std::vector<char> _buffer;
  std::int64_t _start = 0;
  std::size_t _length = 0;
};

// Hands each record of one segment to `visit`, up to the first one that does not check out;
// returns the highest id seen.
std::int64_t parseRecords(int fd, std::int64_t fileSize, std::uint64_t seq,
                          const std::function<void(const LogRecord&)>& visit) {
  SegmentReader reader(fd, fileSize);
  std::int64_t lastId = 0;
  std::int64_t pos = DepositLog::kHeaderBytes;
  LogRecord r;
  for (;;) {
    const char* head = reader.view(pos, kRecordHead + kBodyFixed);
    if (!head) break;
    const auto bodySize = static_cast<std::size_t>(getLE(head, 4));
    const auto crc = static_cast<std::uint32_t>(getLE(head + 4, 4));
    // Space reserved but not yet written reads as zeros, giving a body size of 0, below 27, which
    // ends the log here. The upper bound keeps a damaged length from reaching past the file.
    if (bodySize < kBodyFixed ||
        static_cast<std::int64_t>(bodySize) > fileSize - pos - static_cast<std::int64_t>(kRecordHead)) {
      break;
    }
    const char* body = head + kRecordHead;
    // The fixed fields are copied out now because the checksum pass below can refill the reader's
    // buffer, after which `head` and `body` no longer point at this record.
    const auto type = static_cast<std::uint8_t>(body[0]);
    r.id = static_cast<std::int64_t>(getLE(body + 1, 8));
    r.createdAtMs = static_cast<std::int64_t>(getLE(body + 9, 8));
    r.expiresAtMs = static_cast<std::int64_t>(getLE(body + 17, 8));
    const auto mailboxSize = static_cast<std::size_t>(getLE(body + 25, 2));
    const std::int64_t bodyAt = pos + static_cast<std::int64_t>(kRecordHead);
    if (reader.checksum(seq, bodyAt, bodySize) != crc) break;
    if (type != kDepositRecord || mailboxSize > bodySize - kBodyFixed) break;
    const char* mailbox = reader.view(bodyAt + static_cast<std::int64_t>(kBodyFixed), mailboxSize);
    if (!mailbox) break;
    r.mailbox.assign(mailbox, mailboxSize);
    // The payload stays on disk: the log may hold far more than memory should.
    r.payloadSize = static_cast<std::int64_t>(bodySize - kBodyFixed - mailboxSize);
    r.seq = seq;
    r.offset = pos;
    // Stays 0 when no record was read, and `open` takes 0 to mean an empty segment, so ids must be
    // above 0.
    lastId = std::max(lastId, r.id);
    visit(r);
    pos = bodyAt + static_cast<std::int64_t>(bodySize);
  }
  return lastId;
}

// Accepts "deposits-12.log" as slot 12 and refuses "deposits-.log", since at least one digit is
// required. The limit of six digits keeps the value within an int.
bool parseSlot(const char* name, int& slot) {
  constexpr std::string_view prefix = "deposits-";
  constexpr std::string_view suffix = ".log";
  const std::string_view n(name);
  if (n.size() <= prefix.size() + suffix.size() || n.substr(0, prefix.size()) != prefix ||
      n.substr(n.size() - suffix.size()) != suffix) {
    return false;
  }
  const auto digits = n.substr(prefix.size(), n.size() - prefix.size() - suffix.size());
  if (digits.size() > 6) return false;
  int v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  slot = v;
  return true;
}

bool syncData(int fd) {
  for (;;) {
    if (fdatasync(fd) == 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

DepositLog::DepositLog(std::string dir) : _dir(std::move(dir)) {}

DepositLog::File::~File() { close(fd); }

DepositLog::~DepositLog() {
  if (_dirFd >= 0) close(_dirFd);
}

void DepositLog::_publish(const Segment& segment) {
  std::lock_guard lock(_readableMutex);
  _readable[segment.seq] = segment.file;
}

// Ends new lookups under this number; a reader that already copied the file pointer carries on and
// depends on the checks in `read`.
void DepositLog::_withdraw(std::uint64_t seq) {
  std::lock_guard lock(_readableMutex);
  _readable.erase(seq);
}

std::string DepositLog::_path(int slot) const {
  return _dir + "/deposits-" + std::to_string(slot) + ".log";
}

std::unique_ptr<DepositLog> DepositLog::open(const std::string& dir, std::vector<LogRecord>& records,
                                             std::string& error) {
  return open(dir, [&records](const LogRecord& r) { records.push_back(r); }, error);
}

std::unique_ptr<DepositLog> DepositLog::open(const std::string& dir,
                                             const std::function<void(const LogRecord&)>& visit,
                                             std::string& error) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    error = "não foi possível criar " + dir + ": " + std::strerror(errno);
    return nullptr;
  }
  std::unique_ptr<DepositLog> log(new DepositLog(dir));
  log->_dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (log->_dirFd < 0) {
    error = "não foi possível abrir " + dir + ": " + std::strerror(errno);
    return nullptr;
  }
  struct stat dirStat {};
  if (fstat(log->_dirFd, &dirStat) != 0) {
    error = "não foi possível ler " + dir + ": " + std::strerror(errno);
    return nullptr;
  }
  log->_dirDevice = dirStat.st_dev;
  log->_dirInode = dirStat.st_ino;

  std::vector<int> slots;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      int slot;
      if (parseSlot(e->d_name, slot)) slots.push_back(slot);
    }
    closedir(d);
  } else {
    error = "não foi possível ler " + dir + ": " + std::strerror(errno);
    return nullptr;
  }

  // Headers first, so that the records can be read back segment by segment in the order they
  // were written without holding more than one segment's read buffer.
  struct Found {
    Segment segment;
    bool valid = false;
    std::int64_t size = 0;
  };
  std::vector<Found> found;
  for (int slot : slots) {
    const int fd = ::open(log->_path(slot).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      error = "não foi possível abrir " + log->_path(slot) + ": " + std::strerror(errno);
      return nullptr;
    }
    Found f;
    f.segment.slot = slot;
    f.segment.file = std::make_shared<File>(fd);
    struct stat st {};
    if (fstat(fd, &st) != 0) {
      error = "não foi possível ler " + log->_path(slot) + ": " + std::strerror(errno);
      return nullptr;
    }
    f.size = static_cast<std::int64_t>(st.st_size);
    char header[kHeaderBytes];
    if (readAt(fd, header, sizeof header, 0) == sizeof header && parseHeader(header, f.segment.seq)) {
      f.valid = true;
      // Keeps new numbers above those found: with valid segments 5 and 7 the next one is 8. A
      // repeated number would let leftover records pass their checksum.
      log->_nextSeq = std::max(log->_nextSeq, f.segment.seq + 1);
    }
    found.push_back(std::move(f));
  }
  // Sequence order is writing order; slot numbers are reused and say nothing about age. Segments
  // without a valid header have 0 and come first, but are not parsed.
  std::sort(found.begin(), found.end(),
            [](const Found& a, const Found& b) { return a.segment.seq < b.segment.seq; });
  for (auto& f : found) {
    if (f.valid) f.segment.lastId = parseRecords(f.segment.file->fd, f.size, f.segment.seq, visit);
    // Until the database holds these records the segment must not be written over.
    if (f.segment.lastId > 0) {
      log->_publish(f.segment);
      log->_sealed.push_back(f.segment);
    } else {
      log->_free.push_back(f.segment);
    }
  }
  return log;
}

// Lays out head, fixed fields, mailbox and payload without gaps. A 64-byte mailbox and a 100-byte
// payload give a body of 27 + 64 + 100 = 191 bytes and a record of 199. The caller must keep the
// mailbox within 65535 bytes and the body within 2 GiB, the most `read` accepts.
std::size_t DepositLog::encode(std::string& batch, std::int64_t id, std::int64_t createdAtMs,
                               std::int64_t expiresAtMs, std::string_view mailbox, std::string_view payload) {
  const std::size_t bodySize = kBodyFixed + mailbox.size() + payload.size();
  const std::size_t start = batch.size();
  batch.resize(start + kRecordHead + kBodyFixed);
  char* p = batch.data() + start;
  putU32(p, static_cast<std::uint32_t>(bodySize));
  putU32(p + 4, 0);
  p[8] = static_cast<char>(kDepositRecord);
  putU64(p + 9, static_cast<std::uint64_t>(id));
  putU64(p + 17, static_cast<std::uint64_t>(createdAtMs));
  putU64(p + 25, static_cast<std::uint64_t>(expiresAtMs));
  putU16(p + 33, static_cast<std::uint16_t>(mailbox.size()));
  batch.append(mailbox);
  batch.append(payload);
  return start;
}

void DepositLog::_release(const Releasable& releasable) {
  for (auto it = _sealed.begin(); it != _sealed.end();) {
    if (!releasable(it->seq, it->lastId)) {
      ++it;
      continue;
    }
    Segment s = *it;
    it = _sealed.erase(it);
    // Must come before the segment can be reused, so that nobody looks up the old number in a file
    // about to get new records.
    _withdraw(s.seq);
    if (_free.size() < kMaxFreeSegments) {
      _free.push_back(s);
    } else {
      unlink(_path(s.slot).c_str());  // closed once no reader holds it
    }
  }
}

// Takes the lowest slot that no held segment uses: with slots 0, 1 and 3 taken it picks 2. `out`
// gets no sequence number here; `_startSegment` assigns it.
bool DepositLog::_createSegment(Segment& out) {
  std::set<int> used;
  if (_haveCurrent) used.insert(_current.slot);
  for (const auto& s : _sealed) used.insert(s.slot);
  for (const auto& s : _free) used.insert(s.slot);
  int slot = 0;
  while (used.count(slot)) ++slot;
  // A folder deleted or replaced while the relay runs would take the deposits with it.
  struct stat st {};
  if (stat(_dir.c_str(), &st) != 0) return _fail(std::string(std::strerror(errno)) + " (" + _dir + ")");
  if (st.st_dev != _dirDevice || st.st_ino != _dirInode) return _fail("a pasta " + _dir + " foi trocada");
  const std::string name = "deposits-" + std::to_string(slot) + ".log";
  const int fd = ::openat(_dirFd, name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return _fail(std::string(std::strerror(errno)) + " (" + _path(slot) + ")");
  // Reserving the space now keeps each batch's sync from also having to grow the file where the
  // file system supports it; the first reuse of the segment then syncs data alone.
  (void)posix_fallocate(fd, 0, kSegmentBytes);
  // Syncing the file covers its size and allocation, syncing the folder covers its new name;
  // without the second the file could be missing after a crash.
  if (fsync(fd) != 0 || fsync(_dirFd) != 0) {
    const int saved = errno;
    close(fd);
    unlinkat(_dirFd, name.c_str(), 0);
    return _fail(std::strerror(saved));
  }
  out = Segment{};
  out.slot = slot;
  out.file = std::make_shared<File>(fd);
  return true;
}

// Seals the current segment before asking `releasable`, so even that one can be freed and taken
// again at once. On failure there is no current segment, and the next `append` tries again.
bool DepositLog::_startSegment(const Releasable& releasable) {
  if (_haveCurrent) {
    _sealed.push_back(_current);
    _haveCurrent = false;
    _release(releasable);
  }
  Segment next;
  if (!_free.empty()) {
    next = _free.back();
    _free.pop_back();
  } else if (!_createSegment(next)) {
    return false;
  }
  // Each use gets its own number, which is what makes records left from the previous use fail
  // their checksum.
  next.seq = _nextSeq++;
  next.offset = 0;
  next.lastId = 0;
  _current = next;
  _haveCurrent = true;
  _publish(_current);
  return true;
}

bool DepositLog::append(std::string& batch, std::int64_t lastId, const Releasable& releasable,
                        Placement& placement) {
  _release(releasable);
  // Written into a file or folder that is gone, a deposit would vanish at the next start.
  struct stat st {};
  if (fstat(_dirFd, &st) != 0 || st.st_nlink == 0) {
    if (_haveCurrent) _retire();
    return _fail("a pasta " + _dir + " foi apagada");
  }
  const auto size = static_cast<std::int64_t>(batch.size());
  // With 16777000 bytes used, a batch of 300 would end at 16777300, past 16777216, and so starts
  // the next segment. The comparison with the header size keeps a segment without records in use
  // however large the batch is.
  if (!_haveCurrent || (_current.offset > kHeaderBytes && _current.offset + size > kSegmentBytes)) {
    if (!_startSegment(releasable)) return false;
  }
  if (fstat(_current.file->fd, &st) != 0 || st.st_nlink == 0) {
    _retire();
    return _fail("o segmento do registro em " + _dir + " foi apagado");
  }
  // The sequence number is settled only now, so the checksums are filled in here, stepping from
  // record to record by their lengths: records of 199 and 150 bytes start at 0 and 199. The batch
  // must hold nothing but `encode` output.
  for (std::size_t pos = 0; pos + kRecordHead <= batch.size();) {
    const auto bodySize = static_cast<std::size_t>(getLE(batch.data() + pos, 4));
    putU32(batch.data() + pos + 4, recordChecksum(_current.seq, batch.data() + pos + kRecordHead, bodySize));
    pos += kRecordHead + bodySize;
  }

  char header[kHeaderBytes];
  iovec parts[2];
  int count = 0;
  if (_current.offset == 0) {
    // A reused segment gets its new header in the same write and sync as its first records.
    makeHeader(header, _current.seq);
    parts[count++] = {header, sizeof header};
  }
  parts[count++] = {batch.data(), batch.size()};
  std::int64_t offset = _current.offset;
  bool ok = true;
  int first = 0;
  while (first < count) {
    const ssize_t n = pwritev(_current.file->fd, parts + first, count - first, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    offset += n;
    auto left = static_cast<std::size_t>(n);
    // A write may stop partway. With a 32-byte header and a 199-byte batch, a write of 100
    // finishes the header and 68 bytes of the batch, and the next round sends the remaining 131.
    while (first < count && left >= parts[first].iov_len) {
      left -= parts[first].iov_len;
      ++first;
    }
    if (first < count) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
  // Raised even when the write failed: part of the batch may be in the file, and the segment must
  // then wait for those ids too.
  _current.lastId = std::max(_current.lastId, lastId);
  if (ok) ok = syncData(_current.file->fd);
  if (!ok) {
    // What reached the file is unknown (a failed sync may have dropped pages): start afresh.
    const int saved = errno;
    // Sealed rather than freed, since earlier batches in it were acknowledged and may not be in
    // the database yet.
    _retire();
    return _fail(std::strerror(saved));
  }
  _error.clear();
  placement.seq = _current.seq;
  // Leaves the header out: a first batch of 199 bytes ends at 231 and is placed at 32. Adding the
  // offset `encode` returned gives the record's position for `read`.
  placement.offset = offset - size;
  _current.offset = offset;
  return true;
}

// Holds the lock only to copy the file pointer; the disk reads use `pread`, which shares no file
// position, so several threads can read at once. `payload` changes only on success.
bool DepositLog::read(std::uint64_t seq, std::int64_t offset, std::int64_t id, std::string& payload) const {
  std::shared_ptr<File> file;
  {
    std::lock_guard lock(_readableMutex);
    const auto it = _readable.find(seq);
    if (it == _readable.end()) return false;
    file = it->second;
  }
  char head[kRecordHead];
  if (offset < kHeaderBytes || readAt(file->fd, head, sizeof head, offset) != sizeof head) return false;
  const auto bodySize = static_cast<std::size_t>(getLE(head, 4));
  // Bounded before the allocation, as a segment being written over can show arbitrary bytes as a
  // length.
  if (bodySize < kBodyFixed || bodySize > (std::size_t{1} << 31)) return false;
  std::string body(bodySize, '\0');
  if (readAt(file->fd, body.data(), bodySize, offset + static_cast<std::int64_t>(kRecordHead)) != bodySize) return false;
  // The segment may have been written over since the caller looked the record up: only the same
  // record, intact, counts.
  if (recordChecksum(seq, body.data(), bodySize) != static_cast<std::uint32_t>(getLE(head + 4, 4)) ||
      static_cast<std::uint8_t>(body[0]) != kDepositRecord ||
      static_cast<std::int64_t>(getLE(body.data() + 1, 8)) != id) {
    return false;
  }
  const auto mailboxSize = static_cast<std::size_t>(getLE(body.data() + 25, 2));
  if (mailboxSize > bodySize - kBodyFixed) return false;
  payload.assign(body, kBodyFixed + mailboxSize, std::string::npos);
  return true;
}

bool DepositLog::_fail(std::string cause) {
  _error = std::move(cause);
  return false;
}

// Needs a current segment. It stays readable and waits in `_sealed` like a full one, and the next
// `append` starts another.
void DepositLog::_retire() {
  _sealed.push_back(_current);
  _haveCurrent = false;
}

std::size_t DepositLog::release(const Releasable& releasable) {
  _release(releasable);
  return _sealed.size() + (_haveCurrent ? 1 : 0);
}

std::size_t DepositLog::segmentCount() const {
  return (_haveCurrent ? 1 : 0) + _sealed.size() + _free.size();
}

}  // namespace brindamel::relay

// Open push sockets by mailbox: where a new deposit is pushed, and who counts as online.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "store.h"

namespace brindamel::relay {

// One open push socket, as the hub sees it.
class PushSink {
 public:
  virtual ~PushSink() = default;
  // May be called from any thread; the sink moves the frame onto its own strand.
  virtual void deliver(std::int64_t envelopeId, std::shared_ptr<const std::string> frame) = 0;
  // Asks the socket to close (the relay is stopping).
  virtual void shutdown() = 0;
};

class Hub {
 public:
  // A device keeps one socket per relay; a few more allow for reconnections whose old socket has
  // not noticed yet that it is dead.
  static constexpr std::size_t kMaxSocketsPerMailbox = 4;

  Hub();
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // `presenceHash`: the "ph" the socket published; nullopt for a socket that stays invisible.
  // Past `kMaxSocketsPerMailbox` the mailbox's oldest socket is asked to close.
  void add(const std::string& mailbox, const std::shared_ptr<PushSink>& sink,
           std::optional<std::string> presenceHash);
  void remove(const std::string& mailbox, const PushSink* sink);

  // Hands freshly stored envelopes to every open socket of their mailboxes. Returns at once: the
  // hub's own thread does the work, so that the deposit path never waits for sockets.
  void publish(std::vector<std::shared_ptr<const Deposited>> deposits);

  // True while an open socket of `mailbox` published `presenceHash`.
  [[nodiscard]] bool online(const std::string& mailbox, const std::string& presenceHash) const;

  void shutdownAll();

  // Ends the hub's thread; later envelopes are no longer pushed.
  void stop();

 private:
  struct Entry {
    std::weak_ptr<PushSink> sink;
    const PushSink* key;
    std::optional<std::string> presenceHash;
  };
  void _run();

  mutable std::mutex _mutex;
  std::unordered_map<std::string, std::vector<Entry>> _byMailbox;

  std::mutex _queueMutex;
  std::condition_variable _queueWake;
  std::vector<std::shared_ptr<const Deposited>> _queue;
  bool _stopping = false;
  std::thread _thread;
};

// {"envelopes":[{"id":…,"payload":…,"created_at":…},…]}, the body of a fetch.
[[nodiscard]] std::string envelopesJson(const std::vector<StoredEnvelope>& envelopes);

// {"type":"envelopes","envelopes":[…]}, one push frame.
[[nodiscard]] std::string envelopesFrame(const std::vector<StoredEnvelope>& envelopes);

// Appends `text` (valid UTF-8) as a JSON string literal.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace brindamel::relay

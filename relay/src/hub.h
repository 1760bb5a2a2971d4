// Open push sockets by mailbox: where a new deposit is pushed, and who counts as online.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
  // `presenceHash`: the "ph" the socket published; nullopt for a socket that stays invisible.
  void add(const std::string& mailbox, const std::shared_ptr<PushSink>& sink,
           std::optional<std::string> presenceHash);
  void remove(const std::string& mailbox, const PushSink* sink);

  // Hands a freshly stored envelope to every open socket of its mailbox.
  void publish(const std::string& mailbox, const StoredEnvelope& envelope);

  // True while an open socket of `mailbox` published `presenceHash`.
  [[nodiscard]] bool online(const std::string& mailbox, const std::string& presenceHash) const;

  void shutdownAll();

 private:
  struct Entry {
    std::weak_ptr<PushSink> sink;
    const PushSink* key;
    std::optional<std::string> presenceHash;
  };
  mutable std::mutex _mutex;
  std::unordered_map<std::string, std::vector<Entry>> _byMailbox;
};

// {"envelopes":[{"id":…,"payload":…,"created_at":…},…]}, the body of a fetch.
[[nodiscard]] std::string envelopesJson(const std::vector<StoredEnvelope>& envelopes);

// {"type":"envelopes","envelopes":[…]}, one push frame.
[[nodiscard]] std::string envelopesFrame(const std::vector<StoredEnvelope>& envelopes);

// Appends `text` (valid UTF-8) as a JSON string literal.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace brindamel::relay

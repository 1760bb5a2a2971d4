// The relay's command line. Every limit has a default that fits what the clients send.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindamel::relay {

struct Options {
  std::string listenHost = "127.0.0.1";
  std::uint16_t listenPort = 8080;
  std::string dataDir;
  std::string depositToken;  // empty: deposits need no token
  std::string publicUrl;     // the address operators hand out; informational only

  // Inline media grows to about 2 MB through its base64 layers; leave room above that.
  std::int64_t maxEnvelopeBytes = 8ll * 1024 * 1024;
  std::int64_t maxEnvelopeTtlSeconds = 7ll * 24 * 3600;
  // A blob is at most 64 parts of 1 MiB plaintext, about 1.4 MB each once sealed and encoded.
  std::int64_t maxBlobBytes = 96ll * 1024 * 1024;
  std::int64_t maxBlobParts = 64;
  std::int64_t blobStorageBytes = 10ll * 1024 * 1024 * 1024;
  std::int64_t blobDailyQuotaBytes = 1024ll * 1024 * 1024;
  // Clients tell their users that large files stay on the relay for 7 days.
  std::int64_t blobTtlSeconds = 7ll * 24 * 3600;
  std::int64_t sweepIntervalSeconds = 60;
  // Envelopes waiting in one mailbox, and in all of them. A device offline for a whole envelope
  // lifetime gets a small fraction of the per-mailbox figures; past one a deposit gets 429 and
  // the sender's outbox tries again once the device has fetched.
  std::int64_t maxMailboxEnvelopes = 100000;
  std::int64_t maxMailboxBytes = 2ll * 1024 * 1024 * 1024;
  std::int64_t envelopeStorageBytes = 20ll * 1024 * 1024 * 1024;
  // Open connections from one client address (trusted proxies are not counted).
  std::int64_t maxConnectionsPerAddress = 256;
  // Request bodies and answers held in memory at once; past it large ones get 503.
  std::int64_t maxInflightBytes = 256ll * 1024 * 1024;
  // Voice rooms: watch-only sockets of one room, room sockets of one client address in all rooms,
  // and the silence after which a room socket is closed (clients ping every 30 s).
  std::int64_t maxRoomWatchers = 1024;
  std::int64_t maxRoomSocketsPerAddress = 64;
  std::int64_t roomIdleSeconds = 90;
  // TURN credentials: handed out only with a shared secret and at least one address.
  std::string turnSecretFile;
  std::vector<std::string> turnUrls;
  std::int64_t turnTtlSeconds = 3600;
  // Peers whose last X-Forwarded-For entry is taken as the client's address (already normalised).
  std::vector<std::string> trustedProxies;
  int threads = 0;  // 0: one per hardware thread
};

// The longest lifetime or interval the relay takes, in seconds: ten years.
inline constexpr std::int64_t kMaxDurationSeconds = 10ll * 365 * 24 * 3600;

// The address as the relay compares client addresses (an IPv4 peer seen through an IPv6 socket
// becomes plain IPv4); nullopt when `text` is not an IP address.
[[nodiscard]] std::optional<std::string> normaliseAddress(std::string_view text);

struct ParsedOptions {
  std::optional<Options> options;  // empty when the program should exit
  int exitCode = 0;
  std::string message;  // help text (exit 0) or the error (exit 2)
};

[[nodiscard]] ParsedOptions parseOptions(const std::vector<std::string>& args);

[[nodiscard]] std::string helpText();

}  // namespace brindamel::relay

// The relay's command line. Every limit has a default that fits what the clients send.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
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
  int threads = 0;  // 0: one per hardware thread
};

struct ParsedOptions {
  std::optional<Options> options;  // empty when the program should exit
  int exitCode = 0;
  std::string message;  // help text (exit 0) or the error (exit 2)
};

[[nodiscard]] ParsedOptions parseOptions(const std::vector<std::string>& args);

[[nodiscard]] std::string helpText();

}  // namespace brindamel::relay

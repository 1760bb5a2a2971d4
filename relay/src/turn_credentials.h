// Short-lived TURN credentials in the shared-secret scheme the TURN server checks on its own: the
// username is "<expiry>:<random>", the password the base64 HMAC-SHA1 of it under the secret, so
// the relay and the TURN server share nothing but the secret.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindamel::relay {

class TurnCredentials {
 public:
  // `urls`: stun:, turn: and turns: addresses (see isIceUrl); `ttlSeconds`: how long a credential
  // stays valid.
  TurnCredentials(std::string secret, std::vector<std::string> urls, std::int64_t ttlSeconds);

  // The answer to a credential request made at `nowSeconds` (Unix time):
  // {"iceServers":[{"urls":[stun…]},{"urls":[turn…],"username":…,"credential":…}],"ttl":…},
  // each entry present only when it has addresses.
  [[nodiscard]] std::string issue(std::int64_t nowSeconds) const;

  // base64(HMAC-SHA1(secret, username)).
  [[nodiscard]] static std::string credentialFor(std::string_view secret, std::string_view username);

  // True for "stun:", "turn:" or "turns:" followed by a host and nothing a client could trip on
  // (no blanks or control characters).
  [[nodiscard]] static bool isIceUrl(std::string_view url);

  // The secret in `path` without its trailing line break and blanks; nullopt with `error` set when
  // the file cannot be read or holds no secret.
  [[nodiscard]] static std::optional<std::string> readSecretFile(const std::string& path, std::string& error);

 private:
  const std::string _secret;
  std::vector<std::string> _stun;
  std::vector<std::string> _turn;
  const std::int64_t _ttlSeconds;
};

}  // namespace brindamel::relay

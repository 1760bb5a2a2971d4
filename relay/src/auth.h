// Mailbox ownership: which key a mailbox id belongs to, and whether a signed request really comes
// from that key. Without both checks anyone could read or empty any mailbox.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brindamel::relay {

// Lower-case hex SHA-256 of `bytes`.
[[nodiscard]] std::string sha256Hex(std::string_view bytes);

// The mailbox id of a device: lower-case hex SHA-256 of the mailbox-id label followed by the 32
// raw bytes of the device's Ed25519 public key.
[[nodiscard]] std::string mailboxIdFor(std::string_view publicKey32);

// Ed25519 verification of `signature64` over `message` by `publicKey32` (raw bytes).
[[nodiscard]] bool verifyEd25519(std::string_view publicKey32, std::string_view message,
                                 std::string_view signature64);

enum class AuthResult { ok, missing, malformed, wrongMailbox, stale, badSignature };

// Checks the signed query "pub", "ts" (ms since the epoch) and "sig" of a request on
// `mailboxId`: the key must own the mailbox, the time must lie within `windowMs` of `nowMs`, and
// the signature must cover the mailbox-auth label, the mailbox id, ":" and ts as written.
[[nodiscard]] AuthResult checkMailboxAuth(std::string_view mailboxId, std::string_view pubHex,
                                          std::string_view tsText, std::string_view sigHex,
                                          std::int64_t nowMs, std::int64_t windowMs);

}  // namespace brindamel::relay

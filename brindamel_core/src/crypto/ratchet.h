// The Double Ratchet over a state that lives only as a JSON snapshot held by the caller: each
// call reads the snapshot, advances a working copy and writes it back. A call that fails returns
// no snapshot, so the caller's stored one stays current.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "secure.h"

namespace brindamel::crypto {

// Stored skipped keys are capped; the oldest goes first.
inline constexpr std::size_t kMaxSkippedKeys = 500;
// Furthest a single message may jump ahead on a receiving chain.
inline constexpr std::uint32_t kMaxSkip = 1000;
// Ratchet key, n, pn, nonce and an empty message's tag.
inline constexpr std::size_t kRatchetMessageMinBody = 32 + 4 + 4 + 12 + 16;

struct SkippedMessageKey {
  Array32 dh_pub{};
  std::uint32_t sequence_number = 0;
  Key32 key;
};

struct RatchetState {
  Key32 dhs;                    // own ratchet secret; its public half is derived when needed
  std::optional<Array32> dhr;   // peer's ratchet public key
  Key32 rk;
  std::optional<Key32> cks;
  std::optional<Key32> ckr;
  std::uint32_t ns = 0;
  std::uint32_t nr = 0;
  std::uint32_t pn = 0;
  std::deque<SkippedMessageKey> skipped_keys;  // oldest first
};

// Chain step: next chain key = SHA-256(CK || 0x01), message key = SHA-256(CK || 0x02).
struct ChainStep {
  Key32 chain_key;
  Key32 message_key;
};
ChainStep kdf_ck(const Key32& chain_key);

// Root step: HKDF-SHA256(salt = RK, ikm = DH output, info = root label) -> 64 bytes split into
// the new root key and a new chain key.
struct RootStep {
  Key32 root_key;
  Key32 chain_key;
};
RootStep kdf_rk(const Key32& root_key, const Key32& dh_output);

RatchetState ratchet_init_alice(const Key32& shared, const Array32& peer_ratchet_public);
RatchetState ratchet_init_bob(const Key32& shared, const Key32& own_ratchet_secret);

// Strict reader of the snapshot (object form with keys in any order, or the array form);
// throws Failure on anything unreadable.
RatchetState read_snapshot(std::string_view json);
// Compact form, nine keys in their fixed order.
void write_snapshot(std::string& out, const RatchetState& state);
std::string write_snapshot(const RatchetState& state);

// Advances the state and returns the "c1." message text.
std::string ratchet_encrypt(RatchetState& state, std::string_view plaintext);
// Advances the state and returns the plaintext of a "c1." message text.
std::string ratchet_decrypt(RatchetState& state, std::string_view message);

// The whole operations behind the C interface: snapshot text in, result JSON out.
std::string ratchet_encrypt_json(std::string_view snapshot, std::string_view plaintext);
// message_literal is the message as a JSON string literal, whitespace allowed around it.
std::string ratchet_decrypt_json(std::string_view snapshot, std::string_view message_literal);

}  // namespace brindamel::crypto

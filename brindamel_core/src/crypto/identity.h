// Account identities: the Ed25519 key of a 32-byte seed, the static X25519 key derived from the
// same seed, fresh X25519 key pairs, and Ed25519 signatures over texts.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "primitives.h"
#include "secure.h"

namespace brindamel::crypto {

struct Identity {
  Array32 public_id;       // Ed25519 public key: the account key everywhere in the system.
  Array32 x25519_public;
  Key32 seed;
  Key32 x25519_secret;     // Raw HKDF output; X25519 clamps it at each use.
};

// Every 32-byte value is a valid seed.
Identity identity_from_seed(const Key32& seed);
Identity generate_identity();

// {"public_id","x25519_public_hex","secret_seed_hex","x25519_secret_hex"}, all lowercase hex.
std::string identity_json(const Identity& identity);

// {"secret_hex","public_hex"} of 32 fresh random bytes, written unclamped.
std::string generate_x25519_keypair_json();

// Pure Ed25519 over the message bytes, nothing added.
std::array<std::uint8_t, 64> sign_message(const Key32& seed, ByteView message);

// The signature check over already-decoded key bytes. `signature` is whatever the caller's hex
// decoded to; anything but 64 bytes is refused. Throws Failure naming the reason; returns
// normally only for a valid signature.
void verify_signature(const Array32& public_key, ByteView message, ByteView signature);

}  // namespace brindamel::crypto

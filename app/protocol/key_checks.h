// Checks on public keys that arrive from outside (device lists, envelopes, contact cards).
#pragma once

#include <QString>

namespace brindamel {

// True when `hex` (64 hex digits, any case) encodes an Ed25519 point of small order or an X25519
// u-coordinate of small order, in any of their encodings (the sign bit, or the top bit that
// X25519 ignores, set or not; values at or above the field prime included). Such a key gives
// no security: forged signatures can verify under it and Diffie-Hellman with it yields a value
// anyone can compute. False for every other text, malformed ones included.
bool isSmallOrderKey(const QString& hex);

// True when `hex` is 64 lowercase hex digits and not of small order: the form every account key,
// device id and device X25519 key must have.
bool isAcceptablePublicKey(const QString& hex);

}  // namespace brindamel

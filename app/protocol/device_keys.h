// This device's own keys, made from the device seed that never leaves the device. The device
// signs envelopes and prekeys with them; the account seed signs only the device list.
#pragma once

#include "core/brindamel_ffi.h"

#include <QString>

namespace brindamel {

struct DeviceKeys {
  QString seedHex;          // 64 lowercase hex characters
  QString deviceId;         // the seed's Ed25519 public key ("public_id")
  QString x25519PublicHex;  // "x25519_public_hex"
  QString x25519SecretHex;  // "x25519_secret_hex"

  // 32 bytes from the system's secure random source, as lowercase hex.
  static QString newSeed();

  // The keys of `seedHex`. Raises WrongStateError "Seed de dispositivo inválida" when the library
  // refuses the seed.
  static DeviceKeys fromSeed(BrindamelFFI& ffi, const QString& seedHex);
};

}  // namespace brindamel

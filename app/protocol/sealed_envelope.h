// The sealed envelope (version 2) in which every packet travels from one device to another.
//
// Outer object {"v": 2, "b", "s", "dl"[, "pk"]}, encrypted to the recipient device's X25519 key
// as a "c1." text. "b" is the body's JSON text {"fa","fd","td","ts","n","p","pad"}; "s" is the
// sending device's signature over the envelope label followed by "b"; "dl" is the sender's own
// signed device list, which proves that the sending device belongs to the account.
//
// The envelope proves only who sent what to which device. Replay (the nonce), freshness (the
// time), blocking and revocation policy belong to the caller.
#pragma once

#include "core/brindamel_ffi.h"
#include "core/strict_json.h"
#include "protocol/device_keys.h"
#include "protocol/device_list.h"

#include <QString>

#include <optional>

namespace brindamel {

// What an envelope that opened and verified carries.
struct OpenedPacket {
  QString fa;                   // the sender's account key
  DeviceInfo device;            // the sending device's entry in the sender's list
  SignedDeviceList deviceList;  // the sender's list, verified
  Json p;                       // the payload, a JSON object
  qint64 ts = 0;                // the sending time, ms
  QString n;                    // the body's nonce, 24 hex digits
  std::optional<Json> pk;       // the sender's prekey bundle as received, unchecked
};

class SecureEnvelope {
public:
  // The envelope of `payload` (a JSON object) for the device whose X25519 key is
  // `recipientX25519PublicHex`, signed with this device's seed. nullopt when the library refuses
  // to sign or to encrypt.
  static std::optional<QString> seal(BrindamelFFI& ffi, const QString& senderAccountId,
                                     const DeviceKeys& deviceKeys,
                                     const SignedDeviceList& ownDeviceList, const Json& payload,
                                     const QString& recipientX25519PublicHex,
                                     const std::optional<Json>& prekeyBundle = std::nullopt);

  // The verified content of `envelope`, or nullopt when it cannot be decrypted, parsed or
  // verified, or was sealed for another device. Never raises and gives no reason.
  static std::optional<OpenedPacket> open(BrindamelFFI& ffi, const DeviceKeys& deviceKeys,
                                          const QString& envelope);

  // How many filler characters a body of `bodyLength` UTF-16 code units (with an empty filler)
  // gets: up to the next multiple of 128, but never fewer than 8.
  static int fillerLength(qsizetype bodyLength);
};

}  // namespace brindamel

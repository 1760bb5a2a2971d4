// Every domain-separation label of the system. A label's value is fixed once for all copies of
// the system: changing one breaks interoperability with every existing peer and stored record.
#pragma once

#include <string_view>

namespace brindamel::labels {

// --- Identities (HKDF of the static X25519 secret from the seed) ---
// Salt of the static-key derivation, 21 bytes.
inline constexpr std::string_view kIdentitySalt = "brindamel-identity-v1";
static_assert(kIdentitySalt.size() == 21);
// Info of the static-key derivation, 27 bytes.
inline constexpr std::string_view kStaticKeyInfo = "brindamel-x25519-static-key";
static_assert(kStaticKeyInfo.size() == 27);

// --- Recovery, backup and safety numbers ---
// Salt of the backup-key derivation, 19 bytes.
inline constexpr std::string_view kBackupSalt = "brindamel-backup-v1";
static_assert(kBackupSalt.size() == 19);
// Info of the backup-key derivation, 18 bytes.
inline constexpr std::string_view kBackupKeyInfo = "brindamel-bkp-key1";
static_assert(kBackupKeyInfo.size() == 18);
// Prefix of the safety-number digest, 19 bytes.
inline constexpr std::string_view kSafetyNumbers = "brindamel-safety-v1";
static_assert(kSafetyNumbers.size() == 19);

// --- Sealed payloads ---
// Prefix of the sealed-payload message-key hash, 17 bytes.
inline constexpr std::string_view kSealedPayload = "brindamel-seal-v1";
static_assert(kSealedPayload.size() == 17);

// --- X3DH and Double Ratchet ---
// Start of the X3DH HKDF info, 17 bytes.
inline constexpr std::string_view kX3dhInfo = "brindamel-x3dh-v1";
static_assert(kX3dhInfo.size() == 17);
// HKDF info of the ratchet's root-key step, 27 bytes.
inline constexpr std::string_view kRatchetRootInfo = "brindamel-ratchet-root-v1-k";
static_assert(kRatchetRootInfo.size() == 27);

// --- Push-to-talk ---
// Prefix of the SHA-256 input that gives a channel's room id, 22 bytes.
inline constexpr std::string_view kPttRoomId = "brindamel-ptt-room-v1:";
static_assert(kPttRoomId.size() == 22);
// HKDF info of a channel's audio key, 22 bytes.
inline constexpr std::string_view kPttAudioKey = "brindamel-ptt-audio-v1";
static_assert(kPttAudioKey.size() == 22);
// HKDF salt of a group channel key, 16 bytes.
inline constexpr std::string_view kPttGroupSalt = "brindamel-pttgrp";
static_assert(kPttGroupSalt.size() == 16);
// Prefix of the message a push-to-talk frame signature covers, 23 bytes.
inline constexpr std::string_view kPttFrameSignature = "brindamel-ptt-frame-sig";
static_assert(kPttFrameSignature.size() == 23);

// --- Post-quantum hybrid envelope ---
// HKDF salt of the hybrid sealing key, 27 bytes.
inline constexpr std::string_view kHybridSalt = "brindamel-hybrid-salt-v1-mk";
static_assert(kHybridSalt.size() == 27);
// HKDF info of the hybrid sealing key, 32 bytes.
inline constexpr std::string_view kHybridKeyInfo = "brindamel-hybrid-x25519-mlkem768";
static_assert(kHybridKeyInfo.size() == 32);

// --- Protocol records signed by devices and accounts ---
// Prefix of the signed device-list text, 21 bytes.
inline constexpr std::string_view kDeviceList = "brindamel-devlist-v1:";
static_assert(kDeviceList.size() == 21);
// Prefix of the sealed-envelope signature text, 17 bytes.
inline constexpr std::string_view kEnvelope = "brindamel-env-v2:";
static_assert(kEnvelope.size() == 17);
// Prefix of the signed-prekey text, 17 bytes.
inline constexpr std::string_view kPrekey = "brindamel-spk-v1:";
static_assert(kPrekey.size() == 17);
// Prefix of the presence-token text, 21 bytes.
inline constexpr std::string_view kPresence = "brindamel-presence-v1";
static_assert(kPresence.size() == 21);
// Prefix of the account-deleted notice text, 28 bytes.
inline constexpr std::string_view kAccountDeleted = "brindamel-account-deleted-v1";
static_assert(kAccountDeleted.size() == 28);

// --- Relay mailboxes ---
// Prefix of the SHA-256 input that gives a device's mailbox id, 20 bytes.
inline constexpr std::string_view kMailboxIdLabel = "brindamel-mailbox-v1";
static_assert(kMailboxIdLabel.size() == 20);
// Fixed start of the signed text of a mailbox request; peers rely on exactly this text.
inline constexpr std::string_view kMailboxAuthLabel = "brindamel-mailbox-auth-v1:";
static_assert(kMailboxAuthLabel.size() == 26);

// --- Direct transport ---
// Prefix of the signed acknowledgement of a direct delivery, 21 bytes.
inline constexpr std::string_view kDirectAck = "brindamel-direct-ack:";
static_assert(kDirectAck.size() == 21);

// --- Pairing ---
// Prefix of the SHA-256 input of the 6-digit pairing confirmation code, 20 bytes.
inline constexpr std::string_view kPairingCode = "brindamel-pair-code:";
static_assert(kPairingCode.size() == 20);

// --- Voice rooms ---
// Prefix of the signed text of a voice-room badge, 25 bytes.
inline constexpr std::string_view kVoiceBadgeLabel = "brindamel-voice-badge-v1:";
static_assert(kVoiceBadgeLabel.size() == 25);

}  // namespace brindamel::labels

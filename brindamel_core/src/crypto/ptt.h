// Push-to-talk: channel keys derived from shared secrets, and signed, sealed voice frames.
//
// A channel key names a room (the room id, safe to show the relay) and keys its audio (the audio
// key, kept by the members). A frame carries a burst of IMA ADPCM audio sealed under the audio
// key, bound to the room id and signed by the sending device:
//
//   header (12)  version 1 | burst id (8) | seq (2, big-endian) | flags (1)
//   nonce  (12)  fresh random
//   ChaCha20-Poly1305( account | device public key | ts (8, big-endian) | 1 | ADPCM block ) + tag
//   Ed25519 signature (64) over frame-signature label | room id | everything before it
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "primitives.h"
#include "secure.h"

namespace brindamel::crypto {

struct PttChannel {
  Array32 room_id;
  Key32 audio_key;
};

// Room id and audio key of a channel key. Deterministic: every member derives the same pair.
PttChannel ptt_derive_channel(const Key32& channel_key);
// {"room_id":"<hex>","audio_key":"<hex>"}, compact.
std::string to_json(const PttChannel& channel);

// Channel key of one room of a group at one epoch; the label is used unchanged, whatever it holds.
Key32 ptt_group_channel_key(const Key32& group_key, std::string_view room_label,
                            std::uint32_t epoch);

// No frame is shorter: header, nonce, the fixed 73-byte sealed head, tag and signature.
inline constexpr std::size_t kPttMinFrameSize = 177;
// At most 8000 samples of 16-bit audio per frame.
inline constexpr std::size_t kPttMaxPcmBytes = 16000;

struct PttSealParams {
  Key32 audio_key;
  Key32 device_seed;
  Array32 account{};
  Array32 room_id{};
  std::array<std::uint8_t, 8> burst_id{};
  std::uint16_t seq = 0;
  std::uint8_t flags = 0;
  std::uint64_t ts = 0;
  std::vector<std::int16_t> pcm;
};

// Reads the seal record: a JSON object with the nine keys (any order, each once, others skipped)
// or an array of exactly the nine values in the order audio_key, device_seed, account, room_id,
// burst_id, seq, flags, ts, pcm. Throws Failure on any defect.
PttSealParams read_ptt_seal_params(std::string_view json);

// Seals and signs one frame with a fresh nonce.
Bytes ptt_seal_frame(const PttSealParams& params);

struct OpenedPttFrame {
  Array32 account{};
  Array32 device{};
  std::uint64_t ts = 0;
  std::array<std::uint8_t, 8> burst_id{};
  std::uint16_t seq = 0;
  std::uint8_t flags = 0;
  std::vector<std::int16_t> pcm;
};

// Checks, decrypts and verifies a frame against the channel's audio key and room id. The device
// key is the one the frame carries: relating it to the account is the caller's business.
// Throws Failure when anything does not hold.
OpenedPttFrame ptt_open_frame(const Key32& audio_key, const Array32& room_id, ByteView frame);
// {"account":..,"device":..,"ts":..,"burst_id":..,"seq":..,"flags":..,"pcm":..}, compact.
std::string to_json(const OpenedPttFrame& frame);

// IMA ADPCM block: predictor (int16 LE) = first sample, step index 0, a reserved 0, then 4-bit
// codes two to a byte, earlier sample in the low nibble. No samples give no bytes at all.
Bytes ima_adpcm_encode(const std::vector<std::int16_t>& samples);
// Two samples per code byte; the sample count is not stored, so an odd count comes back with
// one extra sample. Throws Failure when the block is shorter than its 4-byte head.
std::vector<std::int16_t> ima_adpcm_decode(ByteView block);

}  // namespace brindamel::crypto

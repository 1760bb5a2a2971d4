/*
 * Packs a short run of 16-bit audio samples into an encrypted and signed PTT frame, and unpacks
 * such frames again. When sealing, strict JSON becomes parameters, the samples are compressed to
 * IMA-ADPCM, a head naming the sender is put in front, the whole is encrypted under the channel's
 * audio key, and the result is signed with the device key. Opening goes the other way: the tag is
 * checked before any decrypted field is read, and the signature before the audio is decoded. Both
 * directions share the offsets and the ADPCM state step, so a change to either must be made for
 * both.
 */
#include "ptt.h"

#include <algorithm>

#include "brindamel_labels.h"
#include "encoding.h"
#include "errors.h"
#include "random.h"
#include "strict_json.h"

namespace brindamel::crypto {
namespace {

// The clear header is version (1) | burst id (8) | seq (2) | flags (1).
constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kSignatureSize = 64;
// A frame is header | nonce | ciphertext and tag | signature, so the ciphertext starts at byte 24.
constexpr std::size_t kCiphertextOffset = kHeaderSize + kNonceSize;
// account (32) | device public key (32) | ts (8) | payload format (1)
constexpr std::size_t kSealedHeadSize = 73;
constexpr std::size_t kPayloadFormatOffset = 72;
constexpr std::uint8_t kFrameVersion = 1;
constexpr std::uint8_t kPayloadFormatAdpcm = 1;
// 24 + 73 + 16 + 64 = 177 bytes: a frame with nothing after the sealed head.
static_assert(kPttMinFrameSize ==
              kCiphertextOffset + kSealedHeadSize + kTagSize + kSignatureSize);

// Quantizer steps of IMA-ADPCM. Both ends must hold the same values, or the decoded signal drifts
// away from the encoded one.
constexpr std::array<int, 89> kStepTable = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,   253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,   876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749,  3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493,  10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
// Indexed by the whole 4-bit code. Bit 3 is only the sign, so both halves are equal: small
// differences shrink the step, large ones enlarge it.
constexpr std::array<int, 16> kIndexTable = {-1, -1, -1, -1, 2, 4, 6, 8,
                                             -1, -1, -1, -1, 2, 4, 6, 8};
constexpr int kMaxStepIndex = static_cast<int>(kStepTable.size()) - 1;

// Encoder and decoder share this step so that both track the same predictor and index.
struct AdpcmState {
  // Stays within the 16-bit sample range; index stays within 0 to 88.
  int predictor = 0;
  int index = 0;

  void advance(std::uint8_t code) {
    const int step = kStepTable[static_cast<std::size_t>(index)];
    // Each part is shifted and truncated on its own, and the decoder depends on that rounding.
    // With step 7 and code 3 the parts are 0 + 3 + 1 = 4, while a single (7 * 7) >> 3 would give
    // 6.
    int difference = step >> 3;
    if (code & 4) difference += step;
    if (code & 2) difference += step >> 1;
    if (code & 1) difference += step >> 2;
    predictor = std::clamp((code & 8) ? predictor - difference : predictor + difference, -32768,
                           32767);
    index = std::clamp(index + kIndexTable[code], 0, kMaxStepIndex);
  }

  // Picks the code by successive subtraction. From predictor 0 and index 0, sample 10 has d = 10:
  // 7 is taken (code 4), then 3 (code 6), leaving 0. The state moves to predictor 10 and index 6.
  std::uint8_t encode(int sample) {
    const int step = kStepTable[static_cast<std::size_t>(index)];
    int d = sample - predictor;
    std::uint8_t code = 0;
    if (d < 0) {
      code = 8;
      d = -d;
    }
    if (d >= step) {
      code |= 4;
      d -= step;
    }
    if (d >= step >> 1) {
      code |= 2;
      d -= step >> 1;
    }
    if (d >= step >> 2) code |= 1;
    // The predictor moves to the decoded value and not to the sample itself, so the next
    // difference also makes up for this step's rounding error.
    advance(code);
    return code;
  }
};

// Writes the low size bytes of value, most significant first: 0x0102 in two bytes is 01 02. The
// size must be 1 to 8.
void put_be(std::uint8_t* out, std::uint64_t value, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i)
    out[i] = static_cast<std::uint8_t>(value >> (8 * (size - 1 - i)));
}

// Inverse of put_be for up to 8 bytes.
std::uint64_t get_be(const std::uint8_t* in, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value = (value << 8) | in[i];
  return value;
}

// The record's numbers are plain non-negative JSON integers. The parser keeps every unsigned
// literal as an unsigned number, so a signed one (even "-0"), a fraction or an exponent is
// something else and is refused.
std::uint64_t read_plain_uint(const Json& value, std::uint64_t max) {
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() > max)
    throw Failure("número inválido nos parâmetros do frame PTT");
  return value.get<std::uint64_t>();
}

std::vector<std::int16_t> read_pcm(std::string_view hex) {
  // Anything longer cannot decode to an allowed even byte count; refuse it before decoding.
  if (hex.size() > 2 * kPttMaxPcmBytes) throw Failure("áudio PCM longo demais");
  const Bytes bytes = hex_any(hex);
  if (bytes.size() % 2 != 0) throw Failure("áudio PCM com número ímpar de bytes");
  std::vector<std::int16_t> samples(bytes.size() / 2);
  // Samples are little-endian: bytes 34 12 give 0x1234, and ff ff gives -1 through the cast.
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return samples;
}

// Builds the message a frame signature covers: label, room id, frame up to the signature.
Bytes signed_message(const Array32& room_id, ByteView frame_body) {
  // The label keeps a frame signature from being valid for another kind of message signed with the
  // same device key, and the room id ties it to one room.
  const ByteView label = as_bytes(labels::kPttFrameSignature);
  Bytes message(label.size() + room_id.size() + frame_body.size());
  auto out = std::copy(label.begin(), label.end(), message.begin());
  out = std::copy(room_id.begin(), room_id.end(), out);
  std::copy(frame_body.begin(), frame_body.end(), out);
  return message;
}

std::array<std::uint8_t, kHeaderSize + 32> associated_data(const Array32& room_id,
                                                           const std::uint8_t* header) {
  // Room id (32) | clear header (12). The header travels unencrypted, but a change to any of its
  // bytes, or opening with another room id, makes the tag check fail.
  std::array<std::uint8_t, kHeaderSize + 32> aad{};
  std::copy(room_id.begin(), room_id.end(), aad.begin());
  std::copy(header, header + kHeaderSize, aad.begin() + 32);
  return aad;
}

std::string pcm_hex(const std::vector<std::int16_t>& samples) {
  Bytes bytes(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // The unsigned copy exposes the two's complement bits: -2 is 0xfffe and is written as fe ff.
    const auto v = static_cast<std::uint16_t>(samples[i]);
    bytes[2 * i] = static_cast<std::uint8_t>(v & 0xff);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  return to_hex(bytes);
}

}  // namespace

// Both values follow from the channel key alone, so everyone who holds it arrives at the same room
// id and audio key without further exchange.
PttChannel ptt_derive_channel(const Key32& channel_key) {
  PttChannel channel;
  channel.room_id = sha256({as_bytes(labels::kPttRoomId), channel_key.bytes});
  hkdf_sha256(/*salt=*/{}, channel_key.bytes, as_bytes(labels::kPttAudioKey),
              channel.audio_key.bytes);
  return channel;
}

std::string to_json(const PttChannel& channel) {
  std::string out;
  // The exact length: 12 + 64 + 15 + 64 + 2. The string holding the key therefore does not regrow
  // and leave copies behind.
  out.reserve(157);
  out += "{\"room_id\":\"";
  out += to_hex(channel.room_id);
  out += "\",\"audio_key\":\"";
  out += to_hex(channel.audio_key.bytes);
  out += "\"}";
  return out;
}

// The epoch goes into the derivation, so a new epoch gives a new channel key from the same group
// key. Label "abc" with epoch 3 gives the info "abc:3"; the epoch is only digits, so the last
// colon always marks the split, even when the label has colons.
Key32 ptt_group_channel_key(const Key32& group_key, std::string_view room_label,
                            std::uint32_t epoch) {
  std::string info(room_label);
  info += ':';
  info += std::to_string(epoch);
  Key32 channel_key;
  hkdf_sha256(as_bytes(labels::kPttGroupSalt), group_key.bytes, as_bytes(info),
              channel_key.bytes);
  return channel_key;
}

PttSealParams read_ptt_seal_params(std::string_view json) {
  const Json root = parse_strict(json);
  // This order is also the element order of the array form and of the bindings below; all three
  // must change together.
  static constexpr std::array<const char*, 9> kKeys = {
      "audio_key", "device_seed", "account", "room_id", "burst_id", "seq", "flags", "ts", "pcm"};
  std::array<const Json*, 9> fields{};
  // Parameters may come as an array of exactly nine values or as an object with these keys.
  if (root.is_array()) {
    if (root.size() != kKeys.size()) throw Failure("parâmetros do frame PTT incompletos");
    for (std::size_t i = 0; i < kKeys.size(); ++i) fields[i] = &root[i];
  } else {
    for (std::size_t i = 0; i < kKeys.size(); ++i) fields[i] = &require(root, kKeys[i]);
  }
  const auto& [audio_key, device_seed, account, room_id, burst_id, seq, flags, ts, pcm] = fields;

  // Types and ranges first, then the hex values in a fixed order.
  const std::string& audio_key_hex = read_string(*audio_key);
  const std::string& device_seed_hex = read_string(*device_seed);
  const std::string& account_hex = read_string(*account);
  const std::string& room_id_hex = read_string(*room_id);
  const std::string& burst_id_hex = read_string(*burst_id);
  const std::string& pcm_text = read_string(*pcm);
  PttSealParams params;
  // The limit is applied before the cast, so 65536 is refused and does not wrap to 0.
  params.seq = static_cast<std::uint16_t>(read_plain_uint(*seq, 0xffff));
  params.flags = static_cast<std::uint8_t>(read_plain_uint(*flags, 0xff));
  params.ts = read_plain_uint(*ts, UINT64_MAX);

  hex_exact(audio_key_hex, params.audio_key.bytes);
  hex_exact(room_id_hex, params.room_id);
  hex_exact(account_hex, params.account);
  hex_exact(burst_id_hex, params.burst_id);
  params.pcm = read_pcm(pcm_text);
  hex_exact(device_seed_hex, params.device_seed.bytes);
  return params;
}

Bytes ptt_seal_frame(const PttSealParams& params) {
  // Derived from the seed, so the device key in the frame always matches the one that signs it.
  const Array32 device_public = ed25519_public(params.device_seed.data());
  const Bytes block = ima_adpcm_encode(params.pcm);

  // The sender's account and device key go inside the encrypted part, so only holders of the audio
  // key can read them.
  Bytes sealed(kSealedHeadSize + block.size());
  std::copy(params.account.begin(), params.account.end(), sealed.begin());
  std::copy(device_public.begin(), device_public.end(), sealed.begin() + 32);
  put_be(sealed.data() + 64, params.ts, 8);
  sealed[kPayloadFormatOffset] = kPayloadFormatAdpcm;
  std::copy(block.begin(), block.end(), sealed.begin() + kSealedHeadSize);

  Bytes frame(kCiphertextOffset + sealed.size() + kTagSize + kSignatureSize);
  frame[0] = kFrameVersion;
  std::copy(params.burst_id.begin(), params.burst_id.end(), frame.begin() + 1);
  put_be(frame.data() + 9, params.seq, 2);
  frame[11] = params.flags;
  // A fresh random nonce for every frame, because all frames of a channel share one audio key. It
  // has to be written before sealing, which reads it from the frame.
  random_bytes(frame.data() + kHeaderSize, kNonceSize);

  // Copies the header out of the frame, so version, burst id, seq and flags must all be set by
  // now.
  const auto aad = associated_data(params.room_id, frame.data());
  chacha20poly1305_seal(params.audio_key.data(), frame.data() + kHeaderSize, aad, sealed,
                        frame.data() + kCiphertextOffset);

  // The signature covers everything before it, including nonce and tag, so it can only be made
  // after sealing.
  const std::size_t body_size = frame.size() - kSignatureSize;
  const auto signature = ed25519_sign(
      params.device_seed.data(), signed_message(params.room_id, {frame.data(), body_size}));
  std::copy(signature.begin(), signature.end(), frame.begin() + static_cast<long>(body_size));
  return frame;
}

OpenedPttFrame ptt_open_frame(const Key32& audio_key, const Array32& room_id, ByteView frame) {
  // This check makes the fixed offsets and subtractions below valid: at 177 bytes the ciphertext
  // has 89 bytes and sealed has 73, exactly the head.
  if (frame.size() < kPttMinFrameSize) throw Failure("frame PTT curto demais");
  if (frame[0] != kFrameVersion) throw Failure("versão de frame PTT desconhecida");

  const std::size_t body_size = frame.size() - kSignatureSize;
  const ByteView ciphertext = frame.subspan(kCiphertextOffset, body_size - kCiphertextOffset);
  Bytes sealed(ciphertext.size() - kTagSize);
  const auto aad = associated_data(room_id, frame.data());
  if (!chacha20poly1305_open(audio_key.data(), frame.data() + kHeaderSize, aad, ciphertext,
                             sealed.data()))
    throw Failure("frame PTT não autenticado");
  // The tag has been verified by now, so this byte is what a holder of the audio key wrote.
  if (sealed[kPayloadFormatOffset] != kPayloadFormatAdpcm)
    throw Failure("formato de áudio PTT desconhecido");

  // The key comes from the sealed head itself. A match shows that the holder of that device key
  // signed the frame for this room; it says nothing about the account named beside it.
  if (!ed25519_verify(sealed.data() + 32, signed_message(room_id, frame.first(body_size)),
                      frame.data() + body_size))
    throw Failure("assinatura do frame PTT inválida");

  OpenedPttFrame opened;
  // Can still throw after both checks, when fewer than 4 bytes follow the head.
  opened.pcm = ima_adpcm_decode(ByteView(sealed).subspan(kSealedHeadSize));
  std::copy(sealed.begin(), sealed.begin() + 32, opened.account.begin());
  std::copy(sealed.begin() + 32, sealed.begin() + 64, opened.device.begin());
  opened.ts = get_be(sealed.data() + 64, 8);
  std::copy(frame.begin() + 1, frame.begin() + 9, opened.burst_id.begin());
  opened.seq = static_cast<std::uint16_t>(get_be(frame.data() + 9, 2));
  opened.flags = frame[11];
  return opened;
}

// The strings are hex and the numbers plain decimal, so nothing needs escaping. The time stamp may
// use all 64 bits, more than a reader that stores numbers as doubles can hold exactly.
std::string to_json(const OpenedPttFrame& frame) {
  std::string out;
  out.reserve(220 + frame.pcm.size() * 4);
  out += "{\"account\":\"";
  out += to_hex(frame.account);
  out += "\",\"device\":\"";
  out += to_hex(frame.device);
  out += "\",\"ts\":";
  out += std::to_string(frame.ts);
  out += ",\"burst_id\":\"";
  out += to_hex(frame.burst_id);
  out += "\",\"seq\":";
  out += std::to_string(frame.seq);
  out += ",\"flags\":";
  out += std::to_string(frame.flags);
  out += ",\"pcm\":\"";
  out += pcm_hex(frame.pcm);
  out += "\"}";
  return out;
}

Bytes ima_adpcm_encode(const std::vector<std::int16_t>& samples) {
  if (samples.empty()) return {};
  // Four header bytes, then two samples to a byte, rounded up: 3 samples take 6 bytes. The zero
  // fill matters because the codes are merged in with OR.
  Bytes block(4 + (samples.size() + 1) / 2, 0);
  const auto first = static_cast<std::uint16_t>(samples.front());
  block[0] = static_cast<std::uint8_t>(first & 0xff);
  block[1] = static_cast<std::uint8_t>(first >> 8);
  // block[2] (step index) and block[3] (reserved) stay 0.
  AdpcmState state{.predictor = samples.front(), .index = 0};
  // The first sample sets the predictor and is coded again as a zero difference, so the decoder
  // outputs only coded samples and not the header value.
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const std::uint8_t code = state.encode(samples[i]);
    // Even samples take the low half of a byte, odd ones the high half. An odd count leaves the
    // last high half 0, which decodes as one extra sample.
    block[4 + i / 2] |= static_cast<std::uint8_t>(i % 2 == 0 ? code : code << 4);
  }
  return block;
}

std::vector<std::int16_t> ima_adpcm_decode(ByteView block) {
  if (block.size() < 4) throw Failure("Payload IMA-ADPCM inválido ou incompleto");
  // The start index comes from the frame, so it is capped at 88 to keep the table lookup in range.
  AdpcmState state{.predictor = static_cast<std::int16_t>(block[0] | (block[1] << 8)),
                   .index = std::min<int>(block[2], kMaxStepIndex)};
  std::vector<std::int16_t> samples;
  samples.reserve(2 * (block.size() - 4));
  for (std::size_t i = 4; i < block.size(); ++i) {
    // Low half first, matching the encoder; swapping them would exchange neighbouring samples and
    // upset the state.
    for (const std::uint8_t code : {static_cast<std::uint8_t>(block[i] & 0x0f),
                                    static_cast<std::uint8_t>(block[i] >> 4)}) {
      state.advance(code);
      samples.push_back(static_cast<std::int16_t>(state.predictor));
    }
  }
  return samples;
}

}  // namespace brindamel::crypto

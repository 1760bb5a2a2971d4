// Feeds outside input to the frame opener and to the seal record reader. The first byte picks:
//   0: the rest is the frame text, as a relay could deliver it;
//   1: the rest is a header and a sealed part that are encrypted and signed here, so that the
//      opener's checks past the cipher (payload format, device key, ADPCM block) see arbitrary
//      content; the frame must open exactly when those checks hold;
//   2: the rest is a seal record; whatever seals must open under the record's own key and room,
//      unless it carries no audio.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "brindamel_core.h"
#include "brindamel_labels.h"
#include "crypto/encoding.h"
#include "crypto/errors.h"
#include "crypto/primitives.h"
#include "crypto/ptt.h"

using namespace brindamel;

namespace {

const char* const kAudioKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const char* const kRoomId = "2020202020202020202020202020202020202020202020202020202020202020";
const char* const kDeviceSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

bool opens(const char* audio_key, const char* room_id, const std::string& frame_hex) {
  char* opened = brindamel_ptt_open_frame(audio_key, room_id, frame_hex.c_str());
  if (opened == nullptr) return false;
  brindamel_free_string(opened);
  return true;
}

void open_authentic(const std::uint8_t* data, std::size_t size) {
  // header (12) | flag byte | sealed part from the input, its device key optionally the signer's
  if (size < 13) return;
  const crypto::Key32 audio_key = crypto::hex_secret<32>(kAudioKey);
  const crypto::Key32 seed = crypto::hex_secret<32>(kDeviceSeed);
  const crypto::Array32 room_id = crypto::hex_array<32>(kRoomId);
  crypto::Bytes sealed(data + 13, data + size);
  const bool own_device = data[12] & 1;
  if (own_device && sealed.size() >= 64) {
    const auto device = crypto::ed25519_public(seed.data());
    std::memcpy(sealed.data() + 32, device.data(), 32);
  }
  crypto::Bytes frame(data, data + 12);
  frame.resize(24 + sealed.size() + 16);  // a zero nonce is fine for a fixed test key
  crypto::Bytes aad(room_id.begin(), room_id.end());
  aad.insert(aad.end(), frame.begin(), frame.begin() + 12);
  crypto::chacha20poly1305_seal(audio_key.data(), frame.data() + 12, aad, sealed,
                                frame.data() + 24);
  crypto::Bytes message(labels::kPttFrameSignature.begin(), labels::kPttFrameSignature.end());
  message.insert(message.end(), room_id.begin(), room_id.end());
  message.insert(message.end(), frame.begin(), frame.end());
  const auto signature = crypto::ed25519_sign(seed.data(), message);
  frame.insert(frame.end(), signature.begin(), signature.end());

  const bool expected = frame[0] == 1 && sealed.size() >= 77 && sealed[72] == 1 &&
                        own_device;
  if (opens(kAudioKey, kRoomId, crypto::to_hex(frame)) != expected) std::abort();
}

void seal_record(const std::string& json) {
  char* frame = brindamel_ptt_seal_frame(json.c_str());
  if (frame == nullptr) return;
  const std::string frame_hex(frame);
  brindamel_free_string(frame);
  const crypto::PttSealParams params = crypto::read_ptt_seal_params(json);
  const std::size_t expected_size =
      params.pcm.empty() ? 354 : 2 * (181 + (params.pcm.size() + 1) / 2);
  if (frame_hex.size() != expected_size) std::abort();
  const std::string audio_key = crypto::to_hex(params.audio_key.bytes);
  const std::string room_id = crypto::to_hex(params.room_id);
  if (opens(audio_key.c_str(), room_id.c_str(), frame_hex) == params.pcm.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0:
      if (text.find('\0') != std::string::npos) return 0;  // cannot cross a C string interface
      opens(kAudioKey, kRoomId, text);
      break;
    case 1:
      open_authentic(data + 1, size - 1);
      break;
    default:
      if (text.find('\0') != std::string::npos) return 0;
      seal_record(text);
      break;
  }
  return 0;
}

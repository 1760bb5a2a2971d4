/*
 * Exposes the push-to-talk channel derivation, group channel key, and frame sealing and opening to
 * C. Inputs are hex, plain text or one JSON parameter text; results are hex for a key or a sealed
 * frame, and JSON for a derived channel or an opened frame.
 */
#include "brindamel_core.h"
#include "crypto/encoding.h"
#include "crypto/ptt.h"
#include "frame.h"

using namespace brindamel;

extern "C" char* brindamel_ptt_derive_channel(const char* channel_secret_hex) {
  return ffi::run<1>({channel_secret_hex}, [&](auto& args) -> std::string {
    return crypto::to_json(crypto::ptt_derive_channel(crypto::hex_secret<32>(args[0])));
  });
}

extern "C" char* brindamel_ptt_group_channel_key(const char* group_secret_hex,
                                                 const char* room_label, uint32_t epoch) {
  // epoch is a number, so it bypasses the text checks and reaches the lambda by reference capture.
  // That is valid because run calls the lambda before it returns.
  return ffi::run<2>({group_secret_hex, room_label}, [&](auto& args) -> std::string {
    const crypto::Key32 channel_key =
        crypto::ptt_group_channel_key(crypto::hex_secret<32>(args[0]), args[1], epoch);
    return crypto::to_hex(channel_key.bytes);
  });
}

extern "C" char* brindamel_ptt_seal_frame(const char* params_json) {
  return ffi::run<1>({params_json}, [&](auto& args) -> std::string {
    return crypto::to_hex(crypto::ptt_seal_frame(crypto::read_ptt_seal_params(args[0])));
  });
}

extern "C" char* brindamel_ptt_open_frame(const char* audio_key_hex, const char* room_id_hex,
                                          const char* frame_hex) {
  return ffi::run<3>({audio_key_hex, room_id_hex, frame_hex}, [&](auto& args) -> std::string {
    const crypto::Key32 audio_key = crypto::hex_secret<32>(args[0]);
    const crypto::Array32 room_id = crypto::hex_array<32>(args[1]);
    // Only the key and the room id have a fixed size; the frame may have any length at this point.
    const crypto::Bytes frame = crypto::hex_any(args[2]);
    return crypto::to_json(crypto::ptt_open_frame(audio_key, room_id, frame));
  });
}

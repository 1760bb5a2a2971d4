/*
 * Exposes both sides of the X3DH agreement to C. The initiator gets its new ephemeral public key
 * together with the shared secret, and the responder needs that public key to derive the same
 * secret. Key texts are decoded inside the lambda, so a Failure from decoding or from the
 * agreement itself comes back as null.
 */
#include "brindamel_core.h"

#include "../crypto/x3dh.h"
#include "frame.h"

using namespace brindamel;

extern "C" char* brindamel_x3dh_initiate(const char* own_identity_secret_hex,
                                         const char* peer_identity_public_hex,
                                         const char* peer_signed_prekey_public_hex) {
  return ffi::run<3>(
      {own_identity_secret_hex, peer_identity_public_hex, peer_signed_prekey_public_hex},
      [](const auto& args) {
        const auto own_identity = crypto::hex_secret<32>(args[0]);
        const auto peer_identity = crypto::hex_array<32>(args[1]);
        const auto peer_prekey = crypto::hex_array<32>(args[2]);
        const auto init = crypto::x3dh_initiate(own_identity, peer_identity, peer_prekey);
        // Plain concatenation gives valid JSON because hex digits need no escaping. The caller
        // sends ek_pub_hex to the peer, who passes it as peer_ephemeral_public_hex; shared_hex is
        // the secret and stays local.
        return "{\"ek_pub_hex\":\"" + crypto::to_hex(init.ephemeral_public) +
               "\",\"shared_hex\":\"" + crypto::to_hex(init.shared.bytes) + "\"}";
      });
}

extern "C" char* brindamel_x3dh_respond(const char* own_identity_secret_hex,
                                        const char* own_signed_prekey_secret_hex,
                                        const char* peer_identity_public_hex,
                                        const char* peer_ephemeral_public_hex) {
  return ffi::run<4>({own_identity_secret_hex, own_signed_prekey_secret_hex,
                      peer_identity_public_hex, peer_ephemeral_public_hex},
                     [](const auto& args) {
                       // The first two keys are the responder's own secrets and the last two the
                       // initiator's public keys. Swapping two of the same kind still decodes, and
                       // yields a different secret instead of an error.
                       const auto own_identity = crypto::hex_secret<32>(args[0]);
                       const auto own_prekey = crypto::hex_secret<32>(args[1]);
                       const auto peer_identity = crypto::hex_array<32>(args[2]);
                       const auto peer_ephemeral = crypto::hex_array<32>(args[3]);
                       return crypto::to_hex(crypto::x3dh_respond(own_identity, own_prekey,
                                                                  peer_identity, peer_ephemeral)
                                                 .bytes);
                     });
}

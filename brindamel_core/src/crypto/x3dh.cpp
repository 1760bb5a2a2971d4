#include "x3dh.h"

#include <cstring>

#include "brindamel_labels.h"
#include "errors.h"
#include "primitives.h"
#include "random.h"

namespace brindamel::crypto {
namespace {

// A small-order public key forces an all-zero output that an attacker knows; each of the three
// values must carry the other side's secret, so such an output fails the whole agreement.
Key32 contributory_dh(const Key32& secret, const Array32& peer_public) {
  Key32 out = x25519(secret.data(), peer_public.data());
  std::uint8_t any = 0;
  for (std::uint8_t b : out.bytes) any |= b;
  if (any == 0) throw Failure("Saída Diffie-Hellman nula no X3DH");
  return out;
}

// Both sides feed the same material: 32 bytes of 0xFF, DH1..DH3, and an info text that binds
// both identities with the initiator's key first.
Key32 derive_shared(const Key32& dh1, const Key32& dh2, const Key32& dh3,
                    const Array32& initiator_identity, const Array32& responder_identity) {
  Secret<128> ikm;
  std::memset(ikm.data(), 0xFF, 32);
  std::memcpy(ikm.data() + 32, dh1.data(), 32);
  std::memcpy(ikm.data() + 64, dh2.data(), 32);
  std::memcpy(ikm.data() + 96, dh3.data(), 32);

  constexpr std::size_t kLabel = labels::kX3dhInfo.size();
  std::array<std::uint8_t, kLabel + 64> info{};
  std::memcpy(info.data(), labels::kX3dhInfo.data(), kLabel);
  std::memcpy(info.data() + kLabel, initiator_identity.data(), 32);
  std::memcpy(info.data() + kLabel + 32, responder_identity.data(), 32);

  static constexpr std::uint8_t kZeroSalt[32] = {};
  Key32 shared;
  hkdf_sha256(kZeroSalt, ikm.bytes, info, shared.bytes);
  return shared;
}

}  // namespace

X3dhInitiation x3dh_initiate(const Key32& own_identity_secret, const Array32& peer_identity_public,
                             const Array32& peer_prekey_public) {
  Key32 ephemeral;
  random_bytes(ephemeral.data(), ephemeral.size());
  const Key32 dh1 = contributory_dh(own_identity_secret, peer_prekey_public);
  const Key32 dh2 = contributory_dh(ephemeral, peer_identity_public);
  const Key32 dh3 = contributory_dh(ephemeral, peer_prekey_public);
  X3dhInitiation result;
  result.shared = derive_shared(dh1, dh2, dh3, x25519_public(own_identity_secret.data()),
                                peer_identity_public);
  result.ephemeral_public = x25519_public(ephemeral.data());
  return result;
}

Key32 x3dh_respond(const Key32& own_identity_secret, const Key32& own_prekey_secret,
                   const Array32& peer_identity_public, const Array32& peer_ephemeral_public) {
  const Key32 dh1 = contributory_dh(own_prekey_secret, peer_identity_public);
  const Key32 dh2 = contributory_dh(own_identity_secret, peer_ephemeral_public);
  const Key32 dh3 = contributory_dh(own_prekey_secret, peer_ephemeral_public);
  return derive_shared(dh1, dh2, dh3, peer_identity_public,
                       x25519_public(own_identity_secret.data()));
}

}  // namespace brindamel::crypto

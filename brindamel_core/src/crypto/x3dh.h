// X3DH key agreement between two devices, without one-time prekeys. The identity keys are the
// devices' X25519 key pairs used as they are; the caller checks the prekey's signature before
// it starts a session.
#pragma once

#include "secure.h"

namespace brindamel::crypto {

struct X3dhInitiation {
  Array32 ephemeral_public;
  Key32 shared;
};

// Initiator side: draws a fresh ephemeral key and derives SK. Throws Failure when any of the
// three Diffie-Hellman outputs is all zero (a small-order public key).
X3dhInitiation x3dh_initiate(const Key32& own_identity_secret, const Array32& peer_identity_public,
                             const Array32& peer_prekey_public);

// Responder side: the same SK from the initiator's identity and ephemeral public keys. A wrong
// prekey or swapped keys give a different SK; nothing here can tell. Throws Failure on an
// all-zero Diffie-Hellman output.
Key32 x3dh_respond(const Key32& own_identity_secret, const Key32& own_prekey_secret,
                   const Array32& peer_identity_public, const Array32& peer_ephemeral_public);

}  // namespace brindamel::crypto

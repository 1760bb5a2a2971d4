#include "sealed.h"

#include <array>
#include <cstring>

#include "brindamel_labels.h"
#include "encoding.h"
#include "errors.h"
#include "random.h"
#include "strict_json.h"

namespace brindamel::crypto {
namespace {

constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;

Key32 sealed_message_key(const Key32& shared) {
  Array32 digest = sha256({as_bytes(labels::kSealedPayload), shared.bytes});
  Key32 key;
  key.bytes = digest;
  wipe(digest.data(), digest.size());
  return key;
}

// Appends nonce || ciphertext || tag to a body that may already hold a prefix.
void append_encrypted(Bytes& body, const Key32& key, ByteView plaintext) {
  std::array<std::uint8_t, kNonce> nonce{};
  random_bytes(nonce.data(), nonce.size());
  const std::size_t start = body.size();
  body.resize(start + kNonce + plaintext.size() + kTag);
  std::memcpy(body.data() + start, nonce.data(), kNonce);
  chacha20poly1305_seal(key.data(), nonce.data(), {}, plaintext, body.data() + start + kNonce);
}

// The plaintext leaves as text, so it must be UTF-8; the frame refuses one holding U+0000.
std::string decrypt_text(const Key32& key, const std::uint8_t* nonce, ByteView ciphertext) {
  if (ciphertext.size() < kTag)
    throw Failure("Falha na decriptação (chave incorreta ou mensagem adulterada)");
  std::string text(ciphertext.size() - kTag, '\0');
  if (!chacha20poly1305_open(key.data(), nonce, {}, ciphertext,
                             reinterpret_cast<std::uint8_t*>(text.data())))
    throw Failure("Falha na decriptação (chave incorreta ou mensagem adulterada)");
  if (!is_utf8(text)) throw Failure("texto decifrado não é UTF-8");
  return text;
}

}  // namespace

std::string seal(const Array32& recipient_public, ByteView plaintext) {
  Key32 ephemeral;
  random_bytes(ephemeral.data(), ephemeral.size());
  const Array32 ephemeral_public = x25519_public(ephemeral.data());
  // No test for an all-zero shared secret: the recipient key is one the caller already trusts.
  const Key32 shared = x25519(ephemeral.data(), recipient_public.data());
  const Key32 key = sealed_message_key(shared);

  Bytes body;
  body.reserve(kSealedMinBody + plaintext.size());
  body.assign(ephemeral_public.begin(), ephemeral_public.end());
  append_encrypted(body, key, plaintext);
  return compact_envelope(body);
}

std::string open_sealed(const Key32& own_secret, std::string_view envelope) {
  const Bytes body = read_compact_envelope(envelope, kSealedMinBody);
  const Key32 shared = x25519(own_secret.data(), body.data());
  const Key32 key = sealed_message_key(shared);
  return decrypt_text(key, body.data() + 32, ByteView(body).subspan(32 + kNonce));
}

std::string encrypt_symmetric(const Key32& key, ByteView plaintext) {
  Bytes body;
  body.reserve(kSymmetricMinBody + plaintext.size());
  append_encrypted(body, key, plaintext);
  return compact_envelope(body);
}

std::string decrypt_symmetric(const Key32& key, std::string_view envelope) {
  // A text that claims to be compact is read only as such, never retried as JSON.
  if (envelope.substr(0, 3) == "c1.") {
    const Bytes body = read_compact_envelope(envelope, kSymmetricMinBody);
    return decrypt_text(key, body.data(), ByteView(body).subspan(kNonce));
  }
  const Json record = parse_strict(envelope);
  std::array<std::uint8_t, kNonce> nonce{};
  read_byte_array(require(record, "nonce"), nonce);
  const Bytes ciphertext = read_byte_vector(require(record, "ciphertext"));
  return decrypt_text(key, nonce.data(), ciphertext);
}

}  // namespace brindamel::crypto

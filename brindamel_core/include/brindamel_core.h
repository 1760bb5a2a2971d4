/*
 * brindamel_core: the stateless cryptography library of Brindamel.
 *
 * Conventions shared by every function:
 *  - Arguments are NUL-terminated UTF-8 texts owned by the caller; the library only reads them
 *    during the call. A NULL argument or one that is not valid UTF-8 makes the call fail.
 *  - Hex arguments: an even number of digits 0-9, a-f, A-F and nothing else; each decodes to an
 *    exact length (32 bytes unless stated). Hex results are lowercase.
 *  - A text result is a new NUL-terminated UTF-8 buffer that the caller must release exactly once
 *    with brindamel_free_string. NULL is the only failure signal; no reason is ever given.
 *  - JSON results are compact, with keys in the documented order; byte arrays are arrays of
 *    integers 0-255 and absent optional values are null. JSON arguments are strict: a repeated
 *    key, a wrong type or size, or anything but whitespace after the value makes them invalid.
 *  - Every function is reentrant and may run on several threads at once. Faults that no argument
 *    can cause (memory exhaustion, a failing OS random source) end the process.
 */
#ifndef BRINDAMEL_CORE_H
#define BRINDAMEL_CORE_H

#include <stdbool.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(BRINDAMEL_CORE_BUILD)
#    define BRINDAMEL_CORE_API __declspec(dllexport)
#  else
#    define BRINDAMEL_CORE_API __declspec(dllimport)
#  endif
#else
#  define BRINDAMEL_CORE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Identities and signatures ---- */

/* New random identity: {"public_id","x25519_public_hex","secret_seed_hex","x25519_secret_hex"},
 * each 64 hex digits. Never NULL. Free with brindamel_free_string. */
BRINDAMEL_CORE_API char* brindamel_generate_identity(void);

/* Identity JSON (same layout as above) of a 32-byte seed given as hex; the same seed always gives
 * the same text. NULL on a bad seed argument. Free with brindamel_free_string. */
BRINDAMEL_CORE_API char* brindamel_import_identity(const char* seed_hex);

/* Fresh X25519 key pair: {"secret_hex","public_hex"}; the secret is not clamped. Never NULL.
 * Free with brindamel_free_string. */
BRINDAMEL_CORE_API char* brindamel_generate_x25519_keypair(void);

/* Ed25519 signature (128 hex digits) of the message's UTF-8 bytes under the seed's key.
 * NULL on a bad seed or message. Free with brindamel_free_string. */
BRINDAMEL_CORE_API char* brindamel_sign_message(const char* seed_hex, const char* message);

/* 1 when signature_hex (64 bytes) is a valid Ed25519 signature of the message under
 * public_key_hex (32 bytes), else 0. Allocates nothing. */
BRINDAMEL_CORE_API bool brindamel_verify_signature(const char* public_key_hex, const char* message,
                                                   const char* signature_hex);

/* ---- Recovery phrase, backup key and safety numbers ---- */

/* The 32-word recovery phrase of a 32-byte seed. NULL on a bad seed. Free with
 * brindamel_free_string. */
BRINDAMEL_CORE_API char* brindamel_seed_to_mnemonic(const char* seed_hex);

/* The seed (64 hex digits) written by a 32-word phrase. NULL when the phrase does not hold
 * exactly 32 known words. Free with brindamel_free_string. */
BRINDAMEL_CORE_API char* brindamel_mnemonic_to_seed(const char* mnemonic);

/* The backup key (64 hex digits) of a 32-byte seed. NULL on a bad seed. Free with
 * brindamel_free_string. */
BRINDAMEL_CORE_API char* brindamel_backup_key(const char* seed_hex);

/* Safety numbers of two 32-byte account keys, in either order: 12 groups of 5 digits separated
 * by spaces. NULL on a bad key argument. Free with brindamel_free_string. */
BRINDAMEL_CORE_API char* brindamel_compute_safety_numbers(const char* key_a_hex,
                                                          const char* key_b_hex);

/* ---- Sealed payloads and symmetric envelopes ---- */

/* Seals the plaintext to an X25519 public key; returns a "c1." text. NULL on a bad key.
 * Free with brindamel_free_string. */
BRINDAMEL_CORE_API char* brindamel_encrypt(const char* recipient_public_hex, const char* plaintext);

/* Opens a sealed "c1." text with the own X25519 secret. NULL when it does not open or the
 * plaintext holds U+0000. Free with brindamel_free_string. */
BRINDAMEL_CORE_API char* brindamel_decrypt(const char* own_secret_hex, const char* envelope);

/* Encrypts the plaintext under a 32-byte key; returns a "c1." text. NULL on a bad key.
 * Free with brindamel_free_string. */
BRINDAMEL_CORE_API char* brindamel_encrypt_symmetric(const char* key_hex, const char* plaintext);

/* Decrypts a symmetric "c1." text, or a legacy {"nonce","ciphertext"} JSON record, under a
 * 32-byte key. NULL when it does not open. Free with brindamel_free_string. */
BRINDAMEL_CORE_API char* brindamel_decrypt_symmetric(const char* key_hex, const char* envelope);

/* ---- X3DH ---- */

/* Initiator side: {"ek_pub_hex","shared_hex"}. NULL on a bad key or an all-zero DH output.
 * Free with brindamel_free_string. */
BRINDAMEL_CORE_API char* brindamel_x3dh_initiate(const char* own_identity_secret_hex,
                                                 const char* peer_identity_public_hex,
                                                 const char* peer_signed_prekey_public_hex);

/* Responder side: the shared key SK as 64 hex digits. NULL on a bad key or an all-zero DH
 * output. Free with brindamel_free_string. */
BRINDAMEL_CORE_API char* brindamel_x3dh_respond(const char* own_identity_secret_hex,
                                                const char* own_signed_prekey_secret_hex,
                                                const char* peer_identity_public_hex,
                                                const char* peer_ephemeral_public_hex);

/* ---- Double Ratchet ---- */

/* New initiator session snapshot (JSON) from SK and the peer's ratchet public key. NULL on a bad
 * argument. Free with brindamel_free_string. */
BRINDAMEL_CORE_API char* brindamel_ratchet_init_alice(const char* shared_hex,
                                                      const char* peer_ratchet_public_hex);

/* New responder session snapshot (JSON) from SK and the own ratchet secret. NULL on a bad
 * argument. Free with brindamel_free_string. */
BRINDAMEL_CORE_API char* brindamel_ratchet_init_bob(const char* shared_hex,
                                                    const char* own_ratchet_secret_hex);

/* Encrypts with a session: {"updated_session":{...},"message":"c1...."}. NULL when the snapshot is
 * unreadable or has no sending chain. Free with brindamel_free_string. */
BRINDAMEL_CORE_API char* brindamel_ratchet_encrypt(const char* session_json, const char* plaintext);

/* Decrypts a message given as a JSON string literal: {"updated_session":{...},"plaintext":"..."}.
 * NULL when it does not decrypt. Free with brindamel_free_string. */
BRINDAMEL_CORE_API char* brindamel_ratchet_decrypt(const char* session_json,
                                                   const char* message_json);

/* ---- Push-to-talk ---- */

/* Channel from a 32-byte channel secret: {"room_id","audio_key"}. NULL on a bad argument.
 * Free with brindamel_free_string. */
BRINDAMEL_CORE_API char* brindamel_ptt_derive_channel(const char* channel_secret_hex);

/* Channel key (64 hex digits) of a group secret, room label and epoch. NULL on a bad argument.
 * Free with brindamel_free_string. */
BRINDAMEL_CORE_API char* brindamel_ptt_group_channel_key(const char* group_secret_hex,
                                                         const char* room_label, uint32_t epoch);

/* Seals and signs one audio frame described by a JSON parameter record; returns the frame as
 * hex. NULL on a bad record. Free with brindamel_free_string. */
BRINDAMEL_CORE_API char* brindamel_ptt_seal_frame(const char* params_json);

/* Opens a frame: {"account","device","ts","burst_id","seq","flags","pcm"}. NULL when the frame
 * does not verify or open. Free with brindamel_free_string. */
BRINDAMEL_CORE_API char* brindamel_ptt_open_frame(const char* audio_key_hex, const char* room_id_hex,
                                                  const char* frame_hex);

/* ---- Passphrase vault ---- */

/* Seals a 32-byte secret under a passphrase (Argon2id + AES-256-GCM) as compact JSON.
 * NULL on a bad argument. Free with brindamel_free_string. */
BRINDAMEL_CORE_API char* brindamel_vault_lock(const char* secret_hex, const char* passphrase);

/* Opens a vault record: the secret as 64 hex digits. NULL on a wrong passphrase, a malformed or
 * out-of-bounds record, or when Argon2id cannot get its memory. Free with brindamel_free_string. */
BRINDAMEL_CORE_API char* brindamel_vault_unlock(const char* vault_json, const char* passphrase);

/* ---- Post-quantum hybrid envelope (X25519 + ML-KEM-768) ---- */

/* New hybrid identity JSON. Never NULL. Free with brindamel_free_string. */
BRINDAMEL_CORE_API char* brindamel_generate_hybrid_identity(void);

/* Seals the plaintext to an X25519 key and an ML-KEM-768 encapsulation key (1184 bytes as hex);
 * returns the hybrid envelope JSON. NULL on a bad key. Free with brindamel_free_string. */
BRINDAMEL_CORE_API char* brindamel_encrypt_hybrid(const char* x25519_public_hex,
                                                  const char* mlkem_public_hex,
                                                  const char* plaintext);

/* Opens a hybrid envelope with the X25519 secret and the 64-byte ML-KEM seed. NULL when it does
 * not open. Free with brindamel_free_string. */
BRINDAMEL_CORE_API char* brindamel_decrypt_hybrid(const char* x25519_secret_hex,
                                                  const char* mlkem_seed_hex,
                                                  const char* envelope_json);

/* ---- Memory ---- */

/* Releases a text returned by this library. NULL is ignored. */
BRINDAMEL_CORE_API void brindamel_free_string(char* text);

#ifdef __cplusplus
}
#endif

#endif /* BRINDAMEL_CORE_H */

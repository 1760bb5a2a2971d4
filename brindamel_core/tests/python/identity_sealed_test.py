"""Cross-checks identities, signatures, the backup key, safety numbers and both envelopes against
Python's `cryptography` package, with the labels read from the project's label header.

Usage: identity_sealed_test.py PATH_TO_LIBBRINDAMEL_CORE (exit 77 when a needed package is missing)
"""
import base64
import hashlib
import json
import os
import pathlib
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import core_lib  # noqa: E402

core_lib.need_cryptography()
try:
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
    from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
    from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
    from cryptography.hazmat.primitives.kdf.hkdf import HKDF
    from cryptography.exceptions import InvalidSignature
except ImportError as e:  # an algorithm this build of the package lacks
    core_lib.skip(f"the 'cryptography' package lacks a needed algorithm: {e}")

LABELS_HEADER = pathlib.Path(__file__).resolve().parents[3] / "labels" / "brindamel_labels.h"
RAW = serialization.Encoding.Raw
RAW_PUB = serialization.PublicFormat.Raw


def read_labels():
    text = LABELS_HEADER.read_text(encoding="utf-8")
    found = dict(re.findall(r'constexpr\s+std::string_view\s+(k\w+)\s*=\s*"([^"]*)"\s*;', text))
    needed = ["kIdentitySalt", "kStaticKeyInfo", "kBackupSalt", "kBackupKeyInfo",
              "kSafetyNumbers", "kSealedPayload"]
    missing = [n for n in needed if n not in found]
    if missing:
        raise SystemExit(f"labels missing from {LABELS_HEADER}: {missing}")
    return {k: v.encode("ascii") for k, v in found.items()}


def hkdf(salt, ikm, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(ikm)


def b64(body):
    return "c1." + base64.b64encode(body).decode().rstrip("=")


def unb64(text):
    assert text.startswith("c1.")
    rest = text[3:]
    return base64.b64decode(rest + "=" * (-len(rest) % 4))


def sealed_key(labels, shared):
    return hashlib.sha256(labels["kSealedPayload"] + shared).digest()


def py_seal(labels, recipient_pub, plaintext):
    eph = X25519PrivateKey.generate()
    shared = eph.exchange(X25519PublicKey.from_public_bytes(recipient_pub))
    nonce = os.urandom(12)
    ct = ChaCha20Poly1305(sealed_key(labels, shared)).encrypt(nonce, plaintext, None)
    return b64(eph.public_key().public_bytes(RAW, RAW_PUB) + nonce + ct)


def py_open(labels, own_secret, text):
    body = unb64(text)
    shared = X25519PrivateKey.from_private_bytes(own_secret).exchange(
        X25519PublicKey.from_public_bytes(body[:32]))
    return ChaCha20Poly1305(sealed_key(labels, shared)).decrypt(body[32:44], body[44:], None)


def main():
    lib = core_lib.load()
    labels = read_labels()
    failures = []

    def check(cond, what):
        if not cond:
            failures.append(what)

    messages = ["", "olá, mundo", "🎤 " * 50]
    for _ in range(8):
        seed = os.urandom(32)
        ident = json.loads(lib.call("brindamel_import_identity", seed.hex()))
        check(list(ident) == ["public_id", "x25519_public_hex", "secret_seed_hex", "x25519_secret_hex"],
              "identity key order")
        ed = Ed25519PrivateKey.from_private_bytes(seed)
        check(ident["public_id"] == ed.public_key().public_bytes(RAW, RAW_PUB).hex(), "public_id")
        static = hkdf(labels["kIdentitySalt"], seed, labels["kStaticKeyInfo"])
        check(ident["x25519_secret_hex"] == static.hex(), "static X25519 secret")
        x_pub = X25519PrivateKey.from_private_bytes(static).public_key().public_bytes(RAW, RAW_PUB)
        check(ident["x25519_public_hex"] == x_pub.hex(), "static X25519 public key")
        check(lib.call("brindamel_backup_key", seed.hex()) ==
              hkdf(labels["kBackupSalt"], seed, labels["kBackupKeyInfo"]).hex(), "backup key")

        # Signatures, both ways.
        for m in messages:
            sig = bytes.fromhex(lib.call("brindamel_sign_message", seed.hex(), m))
            try:
                ed.public_key().verify(sig, m.encode())
            except InvalidSignature:
                failures.append("library signature refused by cryptography")
            check(lib.verify(ident["public_id"], m, ed.sign(m.encode()).hex()),
                  "cryptography signature refused by the library")

        # Sealed payloads, both ways, and symmetric envelopes, both ways.
        for m in messages:
            ours = lib.call("brindamel_encrypt", ident["x25519_public_hex"], m)
            check(py_open(labels, static, ours) == m.encode(), "library seal opened in Python")
            theirs = py_seal(labels, x_pub, m.encode())
            check(lib.call("brindamel_decrypt", ident["x25519_secret_hex"], theirs) == m,
                  "Python seal opened by the library")
            key = os.urandom(32)
            sym = unb64(lib.call("brindamel_encrypt_symmetric", key.hex(), m))
            check(ChaCha20Poly1305(key).decrypt(sym[:12], sym[12:], None) == m.encode(),
                  "library symmetric envelope opened in Python")
            nonce = os.urandom(12)
            ct = ChaCha20Poly1305(key).encrypt(nonce, m.encode(), None)
            check(lib.call("brindamel_decrypt_symmetric", key.hex(), b64(nonce + ct)) == m,
                  "Python symmetric envelope opened by the library")
            legacy = json.dumps({"nonce": list(nonce), "ciphertext": list(ct)})
            check(lib.call("brindamel_decrypt_symmetric", key.hex(), legacy) == m,
                  "legacy record opened by the library")

        # Safety numbers over two random account keys.
        a, b = os.urandom(32), os.urandom(32)
        first, second = sorted([a, b])
        d = hashlib.sha256(labels["kSafetyNumbers"] + first + second).digest()
        want = " ".join("%05d" % int.from_bytes(d[2 * i:2 * i + 2], "big") for i in range(12))
        check(lib.call("brindamel_compute_safety_numbers", a.hex(), b.hex()) == want, "safety numbers")

    pair = json.loads(lib.call("brindamel_generate_x25519_keypair"))
    check(list(pair) == ["secret_hex", "public_hex"], "key pair key order")
    check(X25519PrivateKey.from_private_bytes(bytes.fromhex(pair["secret_hex"])).public_key()
          .public_bytes(RAW, RAW_PUB).hex() == pair["public_hex"], "key pair public key")

    for f in sorted(set(failures)):
        print("FAILED:", f)
    print("ok" if not failures else f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

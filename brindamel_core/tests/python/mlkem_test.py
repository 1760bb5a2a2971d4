"""Cross-checks ML-KEM-768 and the hybrid envelope against the Python cryptography package.

ML-KEM goes through the test-only program core_mlkem_tool (the library exports only its C
functions); the hybrid envelope goes through the library itself, with Python rebuilding the
other side from X25519, ML-KEM-768, HKDF-SHA256 and ChaCha20-Poly1305.
"""
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import core_lib  # noqa: E402

LABELS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "labels",
                      "brindamel_labels.h")


def label(name):
    with open(LABELS, encoding="utf-8") as f:
        m = re.search(name + r'\s*=\s*"([^"]*)"', f.read())
    if not m:
        raise SystemExit(f"label {name} not found in {LABELS}")
    return m.group(1).encode()


class Tool:
    def __init__(self, path):
        self._p = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(self, *words):
        self._p.stdin.write(" ".join(words) + "\n")
        self._p.stdin.flush()
        return self._p.stdout.readline().split()

    def close(self):
        self._p.stdin.close()
        self._p.wait()


def check_mlkem(tool, mlkem):
    for _ in range(24):
        seed = os.urandom(64)
        ek, dk = tool.ask("keygen", seed.hex())
        theirs = mlkem.MLKEM768PrivateKey.from_seed_bytes(seed)
        assert theirs.public_key().public_bytes_raw().hex() == ek, "encapsulation key differs"

        secret, ct = theirs.public_key().encapsulate()
        assert tool.ask("decaps", dk, ct.hex()) == [secret.hex()], "their ciphertext, our secret"

        ct_hex, ours = tool.ask("encaps", ek, os.urandom(32).hex())
        assert theirs.decapsulate(bytes.fromhex(ct_hex)).hex() == ours, "our ciphertext, their secret"

    # Both refuse an encapsulation key with a coefficient of q.
    bad = bytearray(bytes.fromhex(ek))
    bad[0], bad[1] = 0x01, (bad[1] & 0xF0) | 0x0D
    assert tool.ask("encaps", bad.hex(), "00" * 32) == ["invalid"]
    try:
        mlkem.MLKEM768PublicKey.from_public_bytes(bytes(bad))
        raise AssertionError("Python accepted a coefficient of q")
    except ValueError:
        pass


def sealing_key(x_shared, kem_shared):
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.kdf.hkdf import HKDF
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=label("kHybridSalt"),
                info=label("kHybridKeyInfo")).derive(x_shared + kem_shared)


def check_hybrid(lib, mlkem):
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
    from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

    bundle = json.loads(lib.call("brindamel_generate_hybrid_identity"))
    ed = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(bundle["secret_seed_hex"]))
    assert ed.public_key().public_bytes_raw().hex() == bundle["public_id"]
    x_secret = X25519PrivateKey.from_private_bytes(bytes.fromhex(bundle["x25519_secret_hex"]))
    assert x_secret.public_key().public_bytes_raw().hex() == bundle["x25519_public_hex"]
    kem = mlkem.MLKEM768PrivateKey.from_seed_bytes(bytes.fromhex(bundle["ml_kem_seed_hex"]))
    assert kem.public_key().public_bytes_raw().hex() == bundle["ml_kem_public_hex"]

    text = "olá do outro lado 🔐"
    # Ours sealed, Python opens.
    env = json.loads(lib.call("brindamel_encrypt_hybrid", bundle["x25519_public_hex"],
                              bundle["ml_kem_public_hex"], text))
    x_shared = x_secret.exchange(X25519PublicKey.from_public_bytes(bytes(env["ephemeral_x25519_pub"])))
    kem_shared = kem.decapsulate(bytes(env["ml_kem_ciphertext"]))
    opened = ChaCha20Poly1305(sealing_key(x_shared, kem_shared)).decrypt(
        bytes(env["nonce"]), bytes(env["ciphertext"]), None)
    assert opened.decode() == text, "Python could not open our envelope"

    # Python sealed, ours opens.
    eph = X25519PrivateKey.generate()
    x_shared = eph.exchange(X25519PublicKey.from_public_bytes(bytes.fromhex(bundle["x25519_public_hex"])))
    kem_shared, kem_ct = mlkem.MLKEM768PublicKey.from_public_bytes(
        bytes.fromhex(bundle["ml_kem_public_hex"])).encapsulate()
    nonce = os.urandom(12)
    sealed = ChaCha20Poly1305(sealing_key(x_shared, kem_shared)).encrypt(nonce, text.encode(), None)
    env = {"ephemeral_x25519_pub": list(eph.public_key().public_bytes_raw()),
           "ml_kem_ciphertext": list(kem_ct), "nonce": list(nonce), "ciphertext": list(sealed)}
    got = lib.call("brindamel_decrypt_hybrid", bundle["x25519_secret_hex"], bundle["ml_kem_seed_hex"],
                   json.dumps(env))
    assert got == text, "we could not open Python's envelope"


def main():
    core_lib.need_cryptography()
    try:
        from cryptography.hazmat.primitives.asymmetric import mlkem
        mlkem.MLKEM768PrivateKey.from_seed_bytes(bytes(64))
    except (ImportError, AttributeError) as e:
        core_lib.skip(f"the Python 'cryptography' package has no ML-KEM-768 ({e})")
    except Exception as e:  # UnsupportedAlgorithm from a backend built without it
        core_lib.skip(f"ML-KEM-768 is not available in this 'cryptography' build ({e})")

    tool_dir = os.environ.get("BRINDAMEL_TEST_BIN", "")
    tool_path = os.path.join(tool_dir, "core_mlkem_tool")
    if not os.path.exists(tool_path):
        core_lib.skip(f"core_mlkem_tool not found in BRINDAMEL_TEST_BIN ({tool_dir!r})")
    lib = core_lib.load()
    tool = Tool(tool_path)
    try:
        check_mlkem(tool, mlkem)
    finally:
        tool.close()
    check_hybrid(lib, mlkem)
    print("ML-KEM-768 and the hybrid envelope agree with the Python cryptography package")


if __name__ == "__main__":
    main()

"""Cross-checks X3DH and the ratchet's first messages against an independent computation with
Python's cryptography package (X25519, HKDF-SHA256, ChaCha20-Poly1305) and hashlib.

The derivation labels are read from labels/brindamel_labels.h, so the check follows the header
rather than a copy of its values.
"""
import hashlib
import json
import os
import re
import struct
import sys
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import core_lib  # noqa: E402

core_lib.need_cryptography()
try:
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
    from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
    from cryptography.hazmat.primitives.kdf.hkdf import HKDF
except ImportError as e:  # an algorithm this build of the package lacks
    core_lib.skip(f"the 'cryptography' package lacks a needed algorithm: {e}")


def read_labels():
    header = Path(__file__).resolve().parents[3] / "labels" / "brindamel_labels.h"
    if not header.exists():
        core_lib.skip(f"label header not found at {header}")
    text = header.read_text(encoding="utf-8")
    found = dict(re.findall(r'inline constexpr std::string_view (k\w+) = "([^"]*)";', text))
    return found["kX3dhInfo"].encode(), found["kRatchetRootInfo"].encode()


X3DH_INFO, ROOT_INFO = read_labels()
assert len(X3DH_INFO) == 17 and len(ROOT_INFO) == 27


def raw_public(key):
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def raw_secret(key):
    return key.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                             serialization.NoEncryption())


def dh(secret_key, public_bytes):
    return secret_key.exchange(X25519PublicKey.from_public_bytes(public_bytes))


def hkdf(salt, ikm, info, length):
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=salt, info=info).derive(ikm)


def kdf_rk(rk, dh_out):
    out = hkdf(rk, dh_out, ROOT_INFO, 64)
    return out[:32], out[32:]


def kdf_ck(ck):
    return hashlib.sha256(ck + b"\x01").digest(), hashlib.sha256(ck + b"\x02").digest()


def b64decode_unpadded(text):
    import base64
    return base64.b64decode(text + "=" * (-len(text) % 4), validate=True)


def b64encode_unpadded(data):
    import base64
    return base64.b64encode(data).decode().rstrip("=")


failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print(f"FAIL: {what}")


def main():
    lib = core_lib.load()

    # --- X3DH: the library initiates, Python answers as the responder.
    ik_a, ik_b, spk_b = (X25519PrivateKey.generate() for _ in range(3))
    init = json.loads(lib.call("brindamel_x3dh_initiate", raw_secret(ik_a).hex(),
                               raw_public(ik_b).hex(), raw_public(spk_b).hex()))
    check(list(init) == ["ek_pub_hex", "shared_hex"], "initiate key order")
    ek_pub = bytes.fromhex(init["ek_pub_hex"])
    ikm = b"\xff" * 32 + dh(spk_b, raw_public(ik_a)) + dh(ik_b, ek_pub) + dh(spk_b, ek_pub)
    sk = hkdf(b"\x00" * 32, ikm, X3DH_INFO + raw_public(ik_a) + raw_public(ik_b), 32)
    check(init["shared_hex"] == sk.hex(), "initiator SK equals the independent derivation")
    responded = lib.call("brindamel_x3dh_respond", raw_secret(ik_b).hex(), raw_secret(spk_b).hex(),
                         raw_public(ik_a).hex(), init["ek_pub_hex"])
    check(responded == sk.hex(), "responder SK equals the independent derivation")

    # --- Ratchet, library to Python: Alice's first message opened by Python as Bob.
    alice = lib.call("brindamel_ratchet_init_alice", sk.hex(), raw_public(spk_b).hex())
    sent = json.loads(lib.call("brindamel_ratchet_encrypt", alice, "olá, \"Bob\" 🎤"))
    body = b64decode_unpadded(sent["message"][3:])
    check(sent["message"].startswith("c1."), "message prefix")
    their_pub, (n, pn), nonce, sealed = body[:32], struct.unpack(">II", body[32:40]), body[40:52], body[52:]
    check((n, pn) == (0, 0), "first message numbers")
    rk, ckr = kdf_rk(sk, dh(spk_b, their_pub))
    next_ckr, message_key = kdf_ck(ckr)
    plaintext = ChaCha20Poly1305(message_key).decrypt(nonce, sealed, None)
    check(plaintext.decode() == "olá, \"Bob\" 🎤", "Python opens the library's message")
    session = sent["updated_session"]
    check(bytes(session["rk"]) == rk, "Alice's root key matches")
    check(bytes(session["cks"]) == next_ckr, "Alice's sending chain advanced by one step")

    # --- Ratchet, Python to library: Python as Alice, the library as Bob.
    bob = lib.call("brindamel_ratchet_init_bob", sk.hex(), raw_secret(spk_b).hex())
    dhs = X25519PrivateKey.generate()
    rk2, cks = kdf_rk(sk, dh(dhs, raw_public(spk_b)))
    _, message_key = kdf_ck(cks)
    nonce = os.urandom(12)
    text = "resposta independente ✓"
    body = (raw_public(dhs) + struct.pack(">II", 0, 0) + nonce
            + ChaCha20Poly1305(message_key).encrypt(nonce, text.encode(), None))
    opened = lib.call("brindamel_ratchet_decrypt", bob, json.dumps("c1." + b64encode_unpadded(body)))
    check(opened is not None and json.loads(opened)["plaintext"] == text,
          "the library opens Python's message")

    if failures:
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()

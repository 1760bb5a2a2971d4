"""Cross-checks the passphrase vault against Argon2id and AES-256-GCM from Python's cryptography
(Argon2id from argon2-cffi where that package is too old to have it).

A record that the library locks opens in Python, and records that Python seals (with and without
their costs) open in the library.
"""
import base64
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import core_lib  # noqa: E402

core_lib.need_cryptography()
try:
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
except ImportError:
    core_lib.skip("this build of 'cryptography' has no AES-GCM")
try:
    from cryptography.hazmat.primitives.kdf.argon2 import Argon2id

    def stretch(passphrase, salt_text, m_kib, t):
        return Argon2id(salt=salt_text.encode(), length=32, iterations=t, lanes=1,
                        memory_cost=m_kib).derive(passphrase.encode())
except ImportError:
    # Older 'cryptography' packages (Debian 12's) have no Argon2id; the argon2-cffi package has.
    try:
        from argon2.low_level import Type, hash_secret_raw
    except ImportError:
        core_lib.skip("neither 'cryptography' nor 'argon2' (argon2-cffi) has Argon2id")

    def stretch(passphrase, salt_text, m_kib, t):
        return hash_secret_raw(passphrase.encode(), salt_text.encode(), time_cost=t, memory_cost=m_kib,
                               parallelism=1, hash_len=32, type=Type.ID)


def python_record(secret, passphrase, m_kib, t, with_costs=True):
    salt = base64.b64encode(os.urandom(16)).decode().rstrip("=")
    nonce = os.urandom(12)
    ciphertext = AESGCM(stretch(passphrase, salt, m_kib, t)).encrypt(nonce, secret, None)
    record = {"salt": salt, "nonce": list(nonce), "ciphertext": list(ciphertext)}
    if with_costs:
        record.update(m_kib=m_kib, t=t)
    return json.dumps(record)


def main():
    lib = core_lib.load()
    secret = os.urandom(32)
    passphrase = "frase secreta çãõ 🔑"
    failures = []

    # Library -> Python, at the real lock cost.
    text = lib.call("brindamel_vault_lock", secret.hex(), passphrase)
    record = json.loads(text)
    if list(record) != ["salt", "nonce", "ciphertext", "m_kib", "t"]:
        failures.append(f"key order {list(record)}")
    key = stretch(passphrase, record["salt"], record["m_kib"], record["t"])
    opened = AESGCM(key).decrypt(bytes(record["nonce"]), bytes(record["ciphertext"]), None)
    if opened != secret:
        failures.append("a locked record does not open in Python")

    # Python -> library: with its own small costs, and an older record without costs.
    for m_kib, t, with_costs in [(256, 2, True), (19456, 2, False)]:
        made = python_record(secret, passphrase, m_kib, t, with_costs)
        got = lib.call("brindamel_vault_unlock", made, passphrase)
        if got != secret.hex():
            failures.append(f"a Python record ({m_kib} KiB, {t} passes, costs written: "
                            f"{with_costs}) gave {got!r}")
        if lib.call("brindamel_vault_unlock", made, passphrase + "x") is not None:
            failures.append("a wrong passphrase opened a Python record")

    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

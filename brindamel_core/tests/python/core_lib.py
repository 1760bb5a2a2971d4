"""Loads the core library through ctypes for cross-checks against independent implementations.

Usage in a test script: lib = core_lib.load(); lib.call("brindamel_import_identity", seed_hex)
returns the result text or None. Exit code 77 tells ctest that the test was skipped.
"""
import ctypes
import sys

SKIP = 77


def skip(reason):
    print(f"SKIPPED: {reason}")
    sys.exit(SKIP)


def need_cryptography():
    """Skips when the 'cryptography' package is missing.

    Each check then imports the algorithms it uses and skips only when one of those is missing:
    Debian 12's package (38) has X25519, Ed25519, HKDF, ChaCha20-Poly1305 and AES-GCM, while
    ML-KEM and Argon2id came in later versions.
    """
    try:
        import cryptography
    except ImportError:
        skip("the Python 'cryptography' package is not installed")
    return cryptography


class CoreLib:
    def __init__(self, path):
        self._lib = ctypes.CDLL(path)
        self._lib.brindamel_free_string.argtypes = [ctypes.c_void_p]
        self._lib.brindamel_free_string.restype = None
        self._lib.brindamel_verify_signature.restype = ctypes.c_bool

    def call(self, name, *args):
        """Calls a text function; str arguments are passed as UTF-8, int arguments as uint32."""
        fn = getattr(self._lib, name)
        fn.restype = ctypes.c_void_p
        cargs = []
        for a in args:
            if isinstance(a, int):
                cargs.append(ctypes.c_uint32(a))
            elif a is None:
                cargs.append(ctypes.c_char_p(None))
            else:
                cargs.append(ctypes.c_char_p(a.encode() if isinstance(a, str) else a))
        ptr = fn(*cargs)
        if not ptr:
            return None
        try:
            return ctypes.string_at(ptr).decode()
        finally:
            self._lib.brindamel_free_string(ptr)

    def verify(self, pub_hex, message, sig_hex):
        return bool(self._lib.brindamel_verify_signature(pub_hex.encode(), message.encode(), sig_hex.encode()))


def load():
    if len(sys.argv) < 2:
        print("usage: test.py PATH_TO_LIBBRINDAMEL_CORE")
        sys.exit(2)
    return CoreLib(sys.argv[1])

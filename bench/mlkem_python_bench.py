"""Times ML-KEM-768 in the Python cryptography package, the reference for our own figures.

Usage: python3 mlkem_python_bench.py [PATH_TO_mlkem_bench]

With the path of the mlkem_bench program it runs that too, in alternating rounds with the Python
timings so that both sides see the same machine load, and prints each operation's time ratio
(ours / Python). Times are the best over all repeats and rounds, in microseconds per operation.
"""
import json
import os
import subprocess
import sys
import timeit

try:
    from cryptography.hazmat.primitives.asymmetric import mlkem
except ImportError:
    print("the Python 'cryptography' package with ML-KEM (48+) is needed")
    sys.exit(1)

REPEATS = 3
ROUNDS = 5


def best_us(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=REPEATS)) / number * 1e6


def python_times():
    seed = os.urandom(64)
    sk = mlkem.MLKEM768PrivateKey.from_seed_bytes(seed)
    pk = sk.public_key()
    ek = pk.public_bytes_raw()
    _, ct = pk.encapsulate()
    return {
        "keygen": best_us(lambda: mlkem.MLKEM768PrivateKey.from_seed_bytes(seed), 500),
        # A loaded key object keeps its parsed (and pre-expanded) form between calls.
        "encaps": best_us(lambda: pk.encapsulate(), 2000),
        "decaps": best_us(lambda: sk.decapsulate(ct), 2000),
        # The same operations starting from the encoded keys, as our functions do.
        "encaps from bytes": best_us(lambda: mlkem.MLKEM768PublicKey.from_public_bytes(ek).encapsulate(), 1000),
        "decaps from seed": best_us(lambda: mlkem.MLKEM768PrivateKey.from_seed_bytes(seed).decapsulate(ct), 500),
    }


def native_times(program):
    out = subprocess.run(
        [program, "--benchmark_filter=BM_Mlkem", "--benchmark_format=json",
         f"--benchmark_repetitions={REPEATS}", "--benchmark_min_time=0.2"],
        check=True, capture_output=True, text=True).stdout
    best = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[b["time_unit"]]
        name = b["run_name"]
        best[name] = min(best.get(name, float("inf")), b["real_time"] * scale)
    keygen = best["BM_MlkemKeygen"]
    return {
        "keygen": keygen,
        "encaps": best["BM_MlkemEncaps"],
        "decaps": best["BM_MlkemDecaps"],
        "encaps from bytes": best["BM_MlkemEncaps"],
        "decaps from seed": keygen + best["BM_MlkemDecaps"],
    }


def best_of(rounds):
    return {op: min(r[op] for r in rounds) for op in rounds[0]}


def main():
    program = sys.argv[1] if len(sys.argv) > 1 else None
    py_rounds, native_rounds = [], []
    for _ in range(ROUNDS):
        py_rounds.append(python_times())
        if program:
            native_rounds.append(native_times(program))
    py = best_of(py_rounds)
    native = best_of(native_rounds) if program else None
    print(f"{'ML-KEM-768':<20}{'Python us':>12}" + (f"{'ours us':>12}{'ratio':>8}" if native else ""))
    for op, t in py.items():
        line = f"{op:<20}{t:>12.1f}"
        if native:
            line += f"{native[op]:>12.1f}{native[op] / t:>8.2f}"
        print(line)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Start-up benchmark of the program brindamel (release build).

Writes a profile of 100,000 messages in 1,000 conversations with startup_profile (other sizes
with --conversations and --messages), then starts
the program on it RUNS times (10 by default) on a throw-away X display and D-Bus session and
reports, as medians:
  - the time from starting the process to the "primeiro quadro na tela" mark (goal: 1 s), and
    the trace's own figure for it (counted from the "main" mark);
  - the resident memory 10 s after the "chamadas; app pronto" mark (goal: 120 MB).
--breakdown splits that memory by kind of mapping (GL driver, toolkit, program, heap), and
--by-file N lists the N mapped files (libraries, fonts) that hold the most of it.
--baseline starts toolkit_baseline instead (the toolkit's window, engine and controls without
the program, no profile) and measures it the same way: the program's own cost is the
difference. QT_QUICK_BACKEND=software in the environment shows how much the GL driver is.
Nothing leaves the machine: configure the release build with local addresses, e.g.
  cmake --preset release -DBRINDAMEL_DEFAULT_RELAY=http://127.0.0.1:9 \
        -DBRINDAMEL_UPDATE_LOCATION=http://127.0.0.1:9/brindamel \
        -DBRINDAMEL_DOWNLOADS_PAGE=http://127.0.0.1:9/brindamel/baixar
  cmake --build --preset release -j 3 --target brindamel startup_profile
  python3 bench/startup/startup_bench.py
"""
import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

FIRST_FRAME = "primeiro quadro na tela"
READY = "chamadas; app pronto"
MARK = re.compile(r"^\[Início\] \+(\d+) ms \((\d+) ms\) (.*)$")


def under_display(argv):
    """Runs this script again on its own X display and session bus when it has none."""
    if os.environ.get("BRINDAMEL_BENCH_DISPLAY") == "1":
        return None
    env = dict(os.environ, BRINDAMEL_BENCH_DISPLAY="1")
    command = ["xvfb-run", "-a", "-s", "-screen 0 1400x900x24", "dbus-run-session", "--",
               sys.executable, os.path.abspath(__file__)] + argv
    return subprocess.call(command, env=env)


def resident_mb(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    raise RuntimeError("VmRSS ausente")


# Where resident memory lies, by the file a mapping shows (or its kind when anonymous).
KINDS = [
    ("driver GL (Mesa/LLVM)", re.compile(r"/(libLLVM|libgallium|swrast_dri|kms_swrast_dri|.*_dri\.so|libglapi|libGLX_mesa|"
                                           r"libEGL_mesa|libgbm|libdrm|libxshmfence|libvulkan|libz3|libsensors|libelf)")),
    ("GL (libglvnd)", re.compile(r"/(libGL|libGLX|libEGL|libOpenGL|libGLdispatch)\.so")),
    ("Qt: Quick/QML", re.compile(r"/libQt6(Qml|Quick)")),
    ("Qt: demais", re.compile(r"/libQt6")),
    ("Qt: plug-ins", re.compile(r"/qt6/(plugins|qml)/")),
    ("programa (app, núcleo)", re.compile(r"/(libapp|libbrindamel|brindamel$)")),
    ("ICU", re.compile(r"/libicu")),
    ("fontes", re.compile(r"\.(ttf|otf|ttc|pcf|pfb)(\.gz)?$|fontconfig")),
    ("GStreamer", re.compile(r"/libgst|/gstreamer-1\.0/")),
    ("outras bibliotecas", re.compile(r"\.so(\.[0-9.]+)?$")),
    ("heap ([heap] e anônimas)", re.compile(r"^$|^\[heap\]$|^\[anon")),
    ("pilhas", re.compile(r"^\[stack")),
]


def kind_of(name):
    return next((label for label, pattern in KINDS if pattern.search(name)), "outros: " + name[:60])


def breakdown(pid, by_file=False):
    """Rss and anonymous pages per kind of mapping (or per mapped file, with its kind), in MB,
    from /proc/<pid>/smaps."""
    totals = {}
    name = None
    with open(f"/proc/{pid}/smaps", encoding="utf-8", errors="replace") as smaps:
        for line in smaps:
            head = line.split()
            if not head:
                continue
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                name = line.split(None, 5)[5].strip() if len(head) >= 6 else ""
                continue
            if head[0] not in ("Rss:", "Anonymous:"):
                continue
            kind = kind_of(name)
            if by_file:
                kind = "%s [%s]" % (os.path.basename(name) or "(anônima)", kind)
            entry = totals.setdefault(kind, [0, 0])
            entry[0 if head[0] == "Rss:" else 1] += int(head[1])
    return {kind: (rss / 1024.0, anon / 1024.0) for kind, (rss, anon) in totals.items()}


def one_run(program, env, settle_s, timeout_s, want_breakdown=False, by_file=False):
    lines = []
    seen = {}
    arrived = threading.Condition()
    started = time.monotonic()
    process = subprocess.Popen([program], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               text=True, encoding="utf-8")

    def read():
        for raw in process.stdout:
            now = time.monotonic()
            match = MARK.match(raw.rstrip("\n"))
            with arrived:
                lines.append(raw.rstrip("\n"))
                if match:
                    seen.setdefault(match.group(3), (now - started, int(match.group(2))))
                arrived.notify_all()

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    try:
        with arrived:
            if not arrived.wait_for(lambda: FIRST_FRAME in seen and READY in seen, timeout_s):
                raise RuntimeError("marcas ausentes após %d s: %s" % (timeout_s, " | ".join(lines[-5:])))
        time.sleep(settle_s)
        rss = resident_mb(process.pid)
        parts = breakdown(process.pid, by_file) if want_breakdown or by_file else None
    finally:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    wall_s, trace_ms = seen[FIRST_FRAME]
    ready_s, _ = seen[READY]
    return wall_s * 1000.0, trace_ms, ready_s * 1000.0, rss, parts


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "..", "build", "release"))
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--settle", type=float, default=10.0, help="segundos entre 'app pronto' e a leitura da memória")
    parser.add_argument("--keep", action="store_true", help="mantém a pasta temporária do perfil")
    parser.add_argument("--conversations", type=int, default=1000)
    parser.add_argument("--messages", type=int, default=100, help="mensagens em cada conversa")
    parser.add_argument("--breakdown", action="store_true",
                        help="mostra a memória residente por tipo de mapeamento (mediana das execuções)")
    parser.add_argument("--by-file", type=int, default=0, metavar="N",
                        help="mostra os N arquivos mapeados (bibliotecas, fontes) de maior memória residente")
    parser.add_argument("--baseline", action="store_true",
                        help="mede toolkit_baseline (só o toolkit, sem o programa nem perfil)")
    args = parser.parse_args()
    code = under_display(sys.argv[1:])
    if code is not None:
        return code

    bin_dir = os.path.join(os.path.abspath(args.build), "bin")
    program = os.path.join(bin_dir, "toolkit_baseline" if args.baseline else "brindamel")
    generator = os.path.join(bin_dir, "startup_profile")
    for needed in (program,) if args.baseline else (program, generator):
        if not os.access(needed, os.X_OK):
            print(f"falta {needed}: compile o preset release (veja o início deste arquivo)", file=sys.stderr)
            return 1

    home = tempfile.mkdtemp(prefix="brindamel-startup-")
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "dados"),
               XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_CACHE_HOME=os.path.join(home, "cache"),
               QT_QPA_PLATFORM="xcb")
    try:
        if not args.baseline:
            made = time.monotonic()
            subprocess.run([generator, str(args.conversations), str(args.messages)], env=env, check=True)
            print("perfil gerado em %.1f s" % (time.monotonic() - made))
        runs = []
        for index in range(args.runs):
            wall_ms, trace_ms, ready_ms, rss, parts = one_run(program, env, args.settle, 120, args.breakdown,
                                                                args.by_file > 0)
            runs.append((wall_ms, trace_ms, ready_ms, rss, parts))
            print("execução %2d: primeiro quadro %6.0f ms (traço %5d ms), pronto %6.0f ms, memória %6.1f MB"
                  % (index + 1, wall_ms, trace_ms, ready_ms, rss))
        frame = statistics.median(r[0] for r in runs)
        trace = statistics.median(r[1] for r in runs)
        ready = statistics.median(r[2] for r in runs)
        memory = statistics.median(r[3] for r in runs)
        print("mediana de %d: primeiro quadro %.0f ms (traço %.0f ms; meta 1000 ms: %s), pronto %.0f ms, "
              "memória %.1f MB (meta 120 MB: %s)"
              % (len(runs), frame, trace, "atingida" if frame <= 1000 else "NÃO atingida", ready, memory,
                 "atingida" if memory <= 120 else "NÃO atingida"))
        if args.by_file:
            files = sorted({name for run in runs for name in run[4]},
                           key=lambda name: -statistics.median(run[4].get(name, (0, 0))[0] for run in runs))
            print("memória residente por arquivo mapeado (mediana, MB; entre parênteses, páginas anônimas):")
            for name in files[:args.by_file]:
                rss_mb = statistics.median(run[4].get(name, (0, 0))[0] for run in runs)
                anon_mb = statistics.median(run[4].get(name, (0, 0))[1] for run in runs)
                print("  %-70s %7.1f (%.1f)" % (name, rss_mb, anon_mb))
        elif args.breakdown:
            kinds = sorted({kind for run in runs for kind in run[4]},
                           key=lambda kind: -statistics.median(run[4].get(kind, (0, 0))[0] for run in runs))
            print("memória residente por mapeamento (mediana, MB; entre parênteses, páginas anônimas):")
            for kind in kinds:
                rss_mb = statistics.median(run[4].get(kind, (0, 0))[0] for run in runs)
                anon_mb = statistics.median(run[4].get(kind, (0, 0))[1] for run in runs)
                if rss_mb >= 0.05:
                    print("  %-40s %7.1f (%.1f)" % (kind, rss_mb, anon_mb))
        return 0
    finally:
        if args.keep:
            print("perfil mantido em", home)
        else:
            shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

#!/bin/bash
# Runs a test program, and once more when the only failure was the leak checker
# crashing in its own thread-suspending step at exit: a fault of the sanitizer runtime that comes
# and goes on a busy machine, not a finding of the program. Any other failure (a sanitizer report, a failed
# test, a broken invariant of a random run, a program that ended before reporting its result)
# stands as it is, and so does a second crash of the checker: a program that ends that way twice
# in a row fails. The run once more is logged, with the end of the run before it and how the
# second run ended, to Testing/Temporary/checker-retries.log in the build folder, which
# scripts/test prints at its end.
# The first argument is the program's launcher, empty when it has none.
if [ -z "$1" ]; then shift; fi
log=$(mktemp)
trap 'rm -f "$log" "$log.note"' EXIT
"$@" 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}

# Lines by which our test programs report a failure: the sanitizers; GStreamer's leak tracer;
# GoogleTest; Qt Test and Qt Quick Test; the random runs' broken invariants, their end line and
# their early stops.
gst_leaks='Leaks detected and logged under GST_DEBUG=GST_TRACER'
failure_lines="$gst_leaks"'|ERROR: AddressSanitizer|ERROR: LeakSanitizer: detected|runtime error:|^\[  FAILED  \]|^FAIL!  :|^FALHA: |^  falha: |^SEED [0-9]+ FAILED|^random_app: (cannot read|the relay did not start|no session bus|BRINDAMEL_PEER and BRINDAMEL_RELAY)|^Uso: random_app|BRINDAMEL_PEER e BRINDAMEL_RELAY precisam'
# Lines by which they report that everything they ran passed. Without one, the program stopped
# before its end, whatever it printed before.
success_lines='^\[  PASSED  \] [0-9]+ tests?\.|^Totals: [0-9]+ passed, 0 failed|^SEED [0-9]+ PASSED'

checker_crashed() {
  grep -q "^Tracer caught signal" "$log" && grep -q "LeakSanitizer has encountered a fatal error" "$log"
}

# The crash comes from the checker reading a thread's dynamic TLS block while the machine is
# loaded. One run more tells such a crash apart from a fault of ours that makes it; the program's
# threads still running at exit, which the test mains list, are in the lines logged with it.
dir=$PWD
while [ "$dir" != / ] && [ ! -f "$dir/CMakeCache.txt" ]; do dir=$(dirname "$dir"); done
retries="$dir/Testing/Temporary/checker-retries.log"
if [ "$rc" -ne 0 ] && checker_crashed && ! grep -Eq "$failure_lines" "$log" && grep -Eq "$success_lines" "$log"; then
  {
    echo "== $(date -u '+%Y-%m-%d %H:%M:%S') the leak checker crashed at exit; run once more: $*"
    echo "-- the first run's last lines:"
    tail -n 40 "$log"
  } >"$log.note"
  cat "$log.note"
  if [ "$dir" != / ] && mkdir -p "$(dirname "$retries")" 2>/dev/null; then cat "$log.note" >>"$retries"; fi
  rm -f "$log.note"
  "$@" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  if checker_crashed; then ending="the leak checker's crash at exit again"; else ending="exit status $rc"; fi
  if [ "$dir" != / ] && [ -d "$(dirname "$retries")" ]; then echo "-- the second run ended with $ending" >>"$retries"; fi
fi
# The leak tracer reports with a warning only: the program's own exit status does not show it.
if [ "$rc" -eq 0 ] && grep -q "$gst_leaks" "$log"; then
  echo "== GStreamer's leak tracer found objects still alive at exit: failed"
  rc=1
fi
exit "$rc"

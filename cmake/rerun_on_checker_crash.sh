#!/bin/bash
# Runs a test program, and once more when the only failure was the leak checker crashing in
# its own thread-suspending step at exit: a fault of the sanitizer runtime that comes and goes
# on a busy machine, not a finding of the program. Any other failure (a sanitizer report, a failed
# test, a broken invariant of a random run) stands as it is.
# The first argument is the program's launcher, empty when it has none.
if [ -z "$1" ]; then shift; fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
"$@" 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
if [ "$rc" -ne 0 ] && grep -q "^Tracer caught signal" "$log" &&
   grep -q "LeakSanitizer has encountered a fatal error" "$log" &&
   ! grep -q "ERROR: AddressSanitizer\|ERROR: LeakSanitizer: detected\|runtime error:\|\[  FAILED  \]\|^FALHA: \|^  falha: " "$log"; then
  echo "-- the leak checker itself crashed at exit; running the program once more"
  "$@"
  rc=$?
fi
exit "$rc"

#!/usr/bin/env bash
# Runs the once-more wrapper over a stand-in program whose first runs print the given lines and
# fail, and checks whether a second run followed, how the wrapper ended and what the retry log kept.
set -uo pipefail
wrapper=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The wrapper logs retries beside the build's CMakeCache.txt.
touch "$work/CMakeCache.txt"
mkdir "$work/run"

cat >"$work/program" <<'PROGRAM'
#!/usr/bin/env bash
# The first FAILING runs: the given output and a failure; any later run: a pass.
echo run >>"$RUNS"
if [ "$(wc -l <"$RUNS")" -gt "$FAILING" ]; then echo "[  PASSED  ] 1 test."; exit 0; fi
printf '%b\n' "$OUTPUT"
exit 1
PROGRAM
chmod +x "$work/program"

crash='Tracer caught signal 11: addr=0x0 pc=0x1 sp=0x2\n==1==LeakSanitizer has encountered a fatal error.'
failures=0
# name | output of the failing runs | runs expected | failing runs (1 unless given)
check() {
  local name=$1 output=$2 expected=$3 failing=${4:-1}
  rm -f "$work/runs"
  (cd "$work/run" && RUNS="$work/runs" FAILING="$failing" OUTPUT="$output" "$wrapper" "" "$work/program") \
    >"$work/out" 2>&1
  local rc=$? runs
  runs=$(wc -l <"$work/runs")
  if [ "$runs" -ne "$expected" ]; then
    echo "FAIL: $name: $runs runs, $expected expected"; sed 's/^/    /' "$work/out"; failures=$((failures + 1))
  elif [ "$runs" -le "$failing" ] && [ "$rc" -eq 0 ]; then
    echo "FAIL: $name: the failed run was reported as passed"; failures=$((failures + 1))
  elif [ "$runs" -gt "$failing" ] && [ "$rc" -ne 0 ]; then
    echo "FAIL: $name: the second run's pass was not reported"; failures=$((failures + 1))
  fi
}

check "GoogleTest passed, then the checker crashed" "[==========] 3 tests ran.\n[  PASSED  ] 3 tests.\n$crash" 2
check "Qt Test passed, then the checker crashed" "Totals: 4 passed, 0 failed, 0 skipped\n$crash" 2
check "a random run passed, then the checker crashed" "SEED 7 PASSED (3 known findings seen)\n$crash" 2
check "a GoogleTest failure" "[  PASSED  ] 2 tests.\n[  FAILED  ] 1 test, listed below:\n$crash" 1
check "a Qt Quick Test failure" "FAIL!  : qmltestrunner::Gestures::test_swipe() 'x' returned FALSE.\nTotals: 3 passed, 0 failed\n$crash" 1
check "a random run's broken invariant" "FALHA: peer 1: message lost\nSEED 7 PASSED\n$crash" 1
check "a random run that failed its set-up" "SEED 7 FAILED (set-up) after 0 actions\n$crash" 1
check "a random run without its relay" "random_app: the relay did not start\n$crash" 1
check "a random service run without its programs" "BRINDAMEL_PEER e BRINDAMEL_RELAY precisam apontar para os programas\n$crash" 1
check "a program that ended before its result" "random_app: seed 7, account x, 2 peers\n$crash" 1
check "a sanitizer report" "[  PASSED  ] 1 test.\n==1==ERROR: AddressSanitizer: heap-use-after-free\n$crash" 1
check "a failure without the checker's crash" "[  PASSED  ] 1 test." 1
# A crash that comes back at once is no longer taken for the runtime's chance fault.
check "the checker crashed in two runs in a row" "[  PASSED  ] 3 tests.\n$crash" 2 2

# A retry leaves the first run's end and how the second ended in the build's retry log.
retries="$work/Testing/Temporary/checker-retries.log"
if ! grep -q "SEED 7 PASSED (3 known findings seen)" "$retries" 2>/dev/null ||
   ! grep -q "the second run ended with exit status 0" "$retries" ||
   ! grep -q "the second run ended with the leak checker.s crash at exit again" "$retries"; then
  echo "FAIL: the retry log lacks the first run's tail or the second run's end"
  cat "$retries" 2>/dev/null
  failures=$((failures + 1))
fi
[ "$failures" -eq 0 ] && echo "rerun wrapper: every case as expected"
exit $((failures > 0))

#!/usr/bin/env bash
# The whole suite, normal and sanitizer builds, each test run STRESS_REPEAT
# times (default 3) while two busy loops load the CPUs: a race or a deadline
# that a quiet machine hides shows up here. Not part of `make test`; run it
# (`make test-stress`) before submitting. Expects both builds to be built.
set -euo pipefail
cd "$(dirname "$0")/.."
repeat=${STRESS_REPEAT:-3}
jobs=$(nproc)

loops=()
stop_loops() {
  for pid in "${loops[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap stop_loops EXIT
for _ in 1 2; do
  (while :; do :; done) &
  loops+=($!)
done

echo "test-stress: each test up to $repeat times, two busy loops running"
(cd build && ctest --output-on-failure -j "$jobs" --repeat until-fail:"$repeat")
(cd build-asan &&
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --output-on-failure -j "$jobs" --repeat until-fail:"$repeat")

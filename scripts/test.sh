#!/bin/sh
# Runs every test of a sanitized build under a virtual display.
#   scripts/test.sh [ctest arguments]         the ASan and UBSan build (build-test/)
#   scripts/test.sh --tsan [ctest arguments]  the ThreadSanitizer build (build-tsan/)
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR=build-test
if [ "${1:-}" = "--tsan" ]; then
  shift
  BUILD_DIR=build-tsan
  # Every report is printed, not only the first; the suppressions name only
  # races inside the system's own libraries.
  export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=0:second_deadlock_stack=1:suppressions=$(pwd)/scripts/tsan.supp}"
fi
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
JOBS=$(nproc)
if [ "$JOBS" -lt 4 ] || [ "$BUILD_DIR" = build-tsan ]; then JOBS=4; fi
# Every test runs once: a test that fails fails the run.
xvfb-run -a -s "-screen 0 1280x1024x24" \
  ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" --timeout 300 "$@"

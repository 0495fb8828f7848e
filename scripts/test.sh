#!/bin/sh
# Runs the tests of the sanitized builds under a virtual display, each test once.
#   scripts/test.sh                every test of the ASan and UBSan build (build-test/),
#                                  then the threads' tests (label "threads": the folder
#                                  engine, the data source, the server-access library,
#                                  the component objects' reference counts,
#                                  the hand-back of work to windows)
#                                  in a ThreadSanitizer build of only those, which it
#                                  builds (build-tsan/, target kvn_threads_tests); CI
#                                  runs this
#   scripts/test.sh ARGS...        only the ASan and UBSan build, ARGS going to ctest
#                                  (e.g. -R Crypt)
#   scripts/test.sh --tsan [ARGS]  the ThreadSanitizer build as it is (made whole by
#                                  scripts/build.sh --tsan), ARGS going to ctest
# A test that fails fails the run: nothing is tried a second time.
set -eu
# The source tree, found through links, whatever CDPATH says.
unset CDPATH
cd -- "$(dirname -- "$(readlink -f -- "$0")")/.."
# What it starts (each with all it starts in its turn) stops however it ends.
. scripts/lib/stop.sh
stop_traps stop_group_end
case "${1:-}" in
-h | --help)
  sed -n '2,14s/^# \{0,1\}//p' "$0"
  exit 0
  ;;
esac
# ctest takes an option it does not know for a test run of everything: the
# options passed on are checked here first.
expect_value=""
for arg in "$@"; do
  if [ -n "$expect_value" ]; then
    expect_value=""
    continue
  fi
  case "$arg" in
  --tsan) ;;
  -R | -E | -L | -LE | -j | -I | --tests-regex | --exclude-regex | --label-regex | --label-exclude | \
    --parallel | --timeout | --repeat | --stop-time) expect_value=1 ;;
  -V | -VV | -N | -Q | --verbose | --extra-verbose | --show-only | --quiet | --output-on-failure | \
    --rerun-failed | --stop-on-failure | --schedule-random | -j[0-9]* | -R?* | -E?* | -L?*) ;;
  -*)
    echo "test.sh: unknown option $arg (see --help)" >&2
    exit 2
    ;;
  esac
done
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Every ThreadSanitizer report is printed, not only the first, and fails its
# test; the suppressions name only races inside the system's own libraries.
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=0:second_deadlock_stack=1:suppressions=$(pwd)/scripts/tsan.supp}"
JOBS=$(nproc)
if [ "$JOBS" -lt 4 ]; then JOBS=4; fi

# run_ctest BUILD_DIR JOBS [ctest arguments]
run_ctest() {
  dir=$1
  jobs=$2
  shift 2
  stop_group xvfb-run -a -s "-screen 0 1280x1024x24" \
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 "$@"
}

if [ "${1:-}" = "--tsan" ]; then
  shift
  run_ctest build-tsan 4 "$@"
  exit
fi
if [ $# -gt 0 ]; then
  run_ctest build-test "$JOBS" "$@"
  exit
fi

# The whole run: both parts run every time, and the run fails when either
# does; a part that could not run says so and fails the run.
status=0
run_ctest build-test "$JOBS" || status=1
echo "== ThreadSanitizer: the threads' tests"
start=$(date +%s)
if stop_group scripts/build.sh --tsan kvn_threads_tests; then
  run_ctest build-tsan 4 -L threads || status=1
  echo "== ThreadSanitizer part: $(($(date +%s) - start)) s"
else
  echo "== ThreadSanitizer part: its build failed, so its tests did not run" >&2
  status=1
fi
exit $status

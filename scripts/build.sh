#!/bin/sh
# Configures and builds the suite.
#   scripts/build.sh            release build in build/
#   scripts/build.sh --sanitize test build with ASan and UBSan in build-test/
#   scripts/build.sh --tsan     test build with ThreadSanitizer in build-tsan/
# Names after the mode build only those targets (and what they need).
# Needs the packages of scripts/install-deps.sh; uses ccache when installed.
set -eu
usage() { sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'; }
MODE=""
case "${1:-}" in
  -h|--help) usage; exit 0 ;;
  --sanitize|--tsan) MODE=$1; shift ;;
  -*) echo "build.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
esac
for target in "$@"; do
  case "$target" in
    -*) echo "build.sh: the mode comes first, then target names: $target (see --help)" >&2; exit 2 ;;
  esac
done
# The source tree, found through links, whatever CDPATH says.
unset CDPATH
cd -- "$(dirname -- "$(readlink -f -- "$0")")/.."
# What it starts (each with all it starts in its turn) stops however it ends.
. scripts/lib/stop.sh
stop_traps stop_group_end
BUILD_DIR=build
EXTRA=""
JOBS=$(nproc)
# Line tables are enough for the sanitizers' reports and compile much faster
# than full debug information.
DEBUG_FLAGS="-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1"
case "$MODE" in
--sanitize)
  BUILD_DIR=build-test
  EXTRA="-DKVN_SANITIZE=ON -DKVN_BUILD_BENCH=OFF $DEBUG_FLAGS"
  ;;
--tsan)
  BUILD_DIR=build-tsan
  # Some optimisation: unoptimised code under ThreadSanitizer runs the GUI
  # and server tests too slowly for their deadlines.
  EXTRA="-DKVN_SANITIZE_THREAD=ON -DKVN_BUILD_BENCH=OFF $DEBUG_FLAGS -DCMAKE_CXX_FLAGS=-O1 -DCMAKE_C_FLAGS=-O1"
  if [ "$JOBS" -gt 4 ]; then JOBS=4; fi
  ;;
*)
  EXTRA="-DCMAKE_BUILD_TYPE=Release"
  ;;
esac
LAUNCHER=""
if command -v ccache >/dev/null 2>&1; then
  LAUNCHER="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"
  # Let clones in other folders share cached objects.
  export CCACHE_BASEDIR="$(pwd)" CCACHE_NOHASHDIR=1
fi
stop_group cmake -S . -B "$BUILD_DIR" -G Ninja $LAUNCHER $EXTRA
if [ $# -gt 0 ]; then set -- --target "$@"; fi
stop_group cmake --build "$BUILD_DIR" -j "$JOBS" "$@"

#!/bin/sh
# Configures and builds the suite.
#   scripts/build.sh            release build in build/
#   scripts/build.sh --sanitize test build with ASan and UBSan in build-test/
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR=build
EXTRA=""
if [ "${1:-}" = "--sanitize" ]; then
  BUILD_DIR=build-test
  # Line tables are enough for the sanitizers' reports and compile much faster
  # than full debug information.
  EXTRA="-DKVN_SANITIZE=ON -DKVN_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1"
else
  EXTRA="-DCMAKE_BUILD_TYPE=Release"
fi
JOBS=$(nproc)
LAUNCHER=""
if command -v ccache >/dev/null 2>&1; then
  LAUNCHER="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"
  # Let clones in other folders share cached objects.
  export CCACHE_BASEDIR="$(pwd)" CCACHE_NOHASHDIR=1
fi
cmake -S . -B "$BUILD_DIR" -G Ninja $LAUNCHER $EXTRA
cmake --build "$BUILD_DIR" -j "$JOBS"

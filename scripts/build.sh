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
  EXTRA="-DKVN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug"
fi
JOBS=$(nproc)
LAUNCHER=""
if command -v ccache >/dev/null 2>&1; then LAUNCHER="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"; fi
cmake -S . -B "$BUILD_DIR" -G Ninja $LAUNCHER $EXTRA
cmake --build "$BUILD_DIR" -j "$JOBS"

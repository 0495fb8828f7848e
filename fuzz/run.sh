#!/bin/sh
# Builds the fuzz targets with clang in their own folder and runs the wire
# decoder for a short while (default 60 s; first argument: seconds).
# New inputs go to build-fuzz/corpus-work; fuzz/corpus/ holds the seeds.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build="$root/build-fuzz"
seconds=${1:-60}
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DKVN_BUILD_FUZZ=ON \
  -DKVN_BUILD_TESTS=OFF -DKVN_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target velkora_wire_fuzzer
mkdir -p "$build/corpus-work"
"$build/bin/velkora_wire_fuzzer" -max_total_time="$seconds" -max_len=65536 \
  "$build/corpus-work" "$here/corpus"

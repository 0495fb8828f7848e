#!/bin/sh
# Builds the fuzz targets with clang in their own folder and runs each for a
# short while (default 60 s each; first argument: seconds). With further
# arguments, runs only the targets named (wire logconfig devprefs registry
# desktopini mappingfile config passwordfile jobattributes).
# New inputs go to build-fuzz/corpus-work (the wire decoder) and
# build-fuzz/corpus-work-<target>; fuzz/corpus/ holds the seeds (the wire
# decoder's at its top, the file readers' in a folder per target).
# Needs clang with libFuzzer: apt-get install clang libclang-rt-14-dev
set -eu
case "${1:-}" in
  -h|--help) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; echo "Usage: fuzz/run.sh [SECONDS [TARGET...]]"; exit 0 ;;
  -*) echo "fuzz/run.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
esac
if [ $# -gt 0 ] && ! [ "$1" -gt 0 ] 2>/dev/null; then
  echo "fuzz/run.sh: SECONDS must be a whole number, not $1 (see --help)" >&2
  exit 2
fi
if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz/run.sh: clang++ is missing (apt-get install clang libclang-rt-14-dev)" >&2
  exit 1
fi
# Found through links, whatever CDPATH says.
unset CDPATH
here=$(cd -- "$(dirname -- "$(readlink -f -- "$0")")" && pwd)
root=$(dirname "$here")
# What it starts (each with all it starts in its turn) stops however it ends.
. "$root/scripts/lib/stop.sh"
stop_traps stop_group_end
build="$root/build-fuzz"
seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=${*:-wire logconfig devprefs registry desktopini mappingfile config passwordfile jobattributes}
CC=clang CXX=clang++ stop_group cmake -S "$root" -B "$build" -G Ninja -DKVN_BUILD_FUZZ=ON \
  -DKVN_BUILD_TESTS=OFF -DKVN_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
for target in $targets; do
  if [ "$target" = wire ]; then
    stop_group cmake --build "$build" --target velkora_wire_fuzzer
    mkdir -p "$build/corpus-work"
    stop_group "$build/bin/velkora_wire_fuzzer" -max_total_time="$seconds" -max_len=65536 \
      "$build/corpus-work" "$here/corpus"
  else
    # Each process makes its own temporary folder and uses it as SYSTEMDRIVE.
    stop_group cmake --build "$build" --target "kvn_${target}_fuzzer"
    mkdir -p "$build/corpus-work-$target"
    stop_group "$build/bin/kvn_${target}_fuzzer" -max_total_time="$seconds" -max_len=65536 \
      "$build/corpus-work-$target" "$here/corpus/$target"
  fi
done

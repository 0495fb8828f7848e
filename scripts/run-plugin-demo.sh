#!/bin/sh
# The scan panel in a host application, by hand, over loopback only:
#   1. starts the simulated server with sample mailboxes and jobs,
#   2. opens the host application kvnpluginhost, which loads the plug-in
#      library and shows the scan panel for that server; log in to the
#      mailbox "Sales" (password demo-sales) or "Legal" (no password), choose
#      a job and press Acquire, or press SCAN and Scan,
#   3. when the panel closes, the images the host got back are written to a
#      folder with summary.json, and everything stops.
#
# Usage: scripts/run-plugin-demo.sh [--format N] [--build-dir DIR] [ROOT]
#   --format N  the host's file format: 0 PDF, 1 TIFF (default), 2 JPEG
#   ROOT        private folder for the run; default: a new folder under /tmp
set -eu
cd "$(dirname "$0")/.."
TOP=$(pwd)

FORMAT=1
BUILD_DIR=""
ROOT=""
while [ $# -gt 0 ]; do
  case "$1" in
    --format) shift; FORMAT="$1" ;;
    --build-dir) shift; BUILD_DIR="$1" ;;
    -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "run-plugin-demo.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
    *) ROOT="$1" ;;
  esac
  shift
done
if [ -z "$BUILD_DIR" ]; then
  for d in build build-test; do
    if [ -x "$TOP/$d/bin/kvnpluginhost" ]; then BUILD_DIR="$TOP/$d"; break; fi
  done
fi
BIN="${BUILD_DIR:-$TOP/build}/bin"
for tool in torvosim kvnpluginhost; do
  if [ ! -x "$BIN/$tool" ]; then
    echo "run-plugin-demo: $BIN/$tool is missing; build first (scripts/build.sh)" >&2
    exit 1
  fi
done

if [ -z "$ROOT" ]; then ROOT=$(mktemp -d /tmp/kvn-plugin-demo.XXXXXX); fi
mkdir -p "$ROOT/drive" "$ROOT/tmp"
ROOT=$(cd "$ROOT" && pwd)
export SYSTEMDRIVE="$ROOT/drive"
export TMPDIR="$ROOT/tmp"
export KVN_REGISTRY_FILE="$ROOT/registry"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"

SIM_PID=""
cleanup() {
  if [ -n "$SIM_PID" ]; then kill -TERM "$SIM_PID" 2>/dev/null || true; wait "$SIM_PID" 2>/dev/null || true; fi
  SIM_PID=""
}
trap cleanup EXIT
trap 'cleanup; exit 0' INT TERM

echo "== 1. simulated server (loopback) with sample mailboxes and jobs"
"$BIN/torvosim" --scenario "$TOP/hosts/pluginhost/plugin-demo-scenario.json" --port 0 --discovery-port 0 \
  --control-port 0 --ready-file "$ROOT/sim-ready.json" >"$ROOT/torvosim.log" 2>&1 &
SIM_PID=$!
i=0
while [ ! -s "$ROOT/sim-ready.json" ]; do
  i=$((i + 1))
  if [ $i -gt 300 ]; then echo "run-plugin-demo: the simulator did not start" >&2; exit 1; fi
  sleep 0.1
done
export VELKORA_PORT=$(sed -n 's/.*"apiPort" *: *\([0-9]*\).*/\1/p' "$ROOT/sim-ready.json")
echo "  server 127.0.0.2: mailbox Sales (password demo-sales) with 4 jobs, Legal (no password) with 1"

echo "== 2. the host application with the scan panel"
"$BIN/kvnpluginhost" --server 127.0.0.2 --format "$FORMAT" --out "$ROOT/images"

echo "== 3. what the host got back: $ROOT/images"
ls -l "$ROOT/images"

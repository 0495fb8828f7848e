#!/bin/sh
# The folder engine end to end on this machine, over loopback only:
#   1. starts the simulated server with sample mailboxes and jobs,
#   2. maps its mailbox "Sales" to a folder through the mapping data layer,
#   3. starts the engine in its service host: the jobs appear in the folder,
#   4. adds a job at the server (it appears), deletes one there (it
#      disappears), deletes a file in the folder (the job goes on the server).
#
# Usage: scripts/run.sh [--once] [--build-dir DIR] [ROOT]   (scripts/run-demo.sh is the same)
#   ROOT       private folder for the run (SYSTEMDRIVE, temp, the mapped
#              folder); default: a new folder under /tmp
#   --once     run the steps, stop everything and exit (for scripts and CI)
# Without --once the engine keeps running until Ctrl-C.
set -eu
cd "$(dirname "$0")/.."
TOP=$(pwd)

ONCE=0
BUILD_DIR=""
ROOT=""
while [ $# -gt 0 ]; do
  case "$1" in
    --once) ONCE=1 ;;
    --build-dir) shift; BUILD_DIR="$1" ;;
    -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "run-demo.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
    *) ROOT="$1" ;;
  esac
  shift
done
if [ -z "$BUILD_DIR" ]; then
  for d in build build-test; do
    if [ -x "$TOP/$d/bin/kvnsyncservice" ]; then BUILD_DIR="$TOP/$d"; break; fi
  done
fi
BIN="${BUILD_DIR:-$TOP/build}/bin"
for tool in torvosim torvoctl kvndirlinkmap kvnsyncservice; do
  if [ ! -x "$BIN/$tool" ]; then
    echo "run-demo: $BIN/$tool is missing; build first (scripts/build.sh)" >&2
    exit 1
  fi
done

if [ -z "$ROOT" ]; then ROOT=$(mktemp -d /tmp/kvn-demo.XXXXXX); fi
mkdir -p "$ROOT"
ROOT=$(cd "$ROOT" && pwd)
FOLDER="$ROOT/Scans"
mkdir -p "$ROOT/drive" "$ROOT/tmp" "$FOLDER"
export SYSTEMDRIVE="$ROOT/drive"
export TMPDIR="$ROOT/tmp"
export KVN_REGISTRY_FILE="$ROOT/registry"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
ENGINE_LOGS="$SYSTEMDRIVE/ProgramData/Kavenna/Dirlink/Logs"

SIM_PID=""
SVC_PID=""
cleanup() {
  if [ -n "$SVC_PID" ]; then kill -TERM "$SVC_PID" 2>/dev/null || true; wait "$SVC_PID" 2>/dev/null || true; fi
  if [ -n "$SIM_PID" ]; then kill -TERM "$SIM_PID" 2>/dev/null || true; wait "$SIM_PID" 2>/dev/null || true; fi
  SVC_PID=""; SIM_PID=""
}
trap cleanup EXIT
trap 'echo; echo "run-demo: stopping"; cleanup; exit 0' INT TERM

# Waits up to 30 s for a shell condition.
wait_for() {
  i=0
  while ! eval "$1"; do
    i=$((i + 1))
    if [ $i -gt 300 ]; then echo "run-demo: timed out waiting for: $2" >&2; return 1; fi
    sleep 0.1
  done
}

show_folder() {
  echo "  $FOLDER:"
  (cd "$FOLDER" && find . -type f ! -name Desktop.ini | sed 's|^\./|    |' | sort)
}

echo "== 1. simulated server (loopback) with sample mailboxes and jobs"
"$BIN/torvosim" --scenario "$TOP/hosts/demo/demo-scenario.json" --port 0 --discovery-port 0 \
  --control-port 0 --ready-file "$ROOT/sim-ready.json" >"$ROOT/torvosim.log" 2>&1 &
SIM_PID=$!
wait_for "[ -s '$ROOT/sim-ready.json' ]" "the simulator"
API_PORT=$(sed -n 's/.*"apiPort" *: *\([0-9]*\).*/\1/p' "$ROOT/sim-ready.json")
CONTROL_PORT=$(sed -n 's/.*"controlPort" *: *\([0-9]*\).*/\1/p' "$ROOT/sim-ready.json")
export VELKORA_PORT="$API_PORT"
export TORVOSIM_CONTROL_PORT="$CONTROL_PORT"
echo "  server 127.0.0.2, port $API_PORT; mailbox Sales holds 4 jobs"

echo "== 2. map mailbox Sales to $FOLDER"
echo "demo-sales" | "$BIN/kvndirlinkmap" add --server 127.0.0.2 --server-name "Demo Torvo" \
  --mailbox Sales --mailbox-name Sales --folder "$FOLDER" --password-stdin

echo "== 3. the engine in its service host"
"$BIN/kvnsyncservice" >"$ROOT/syncservice.log" 2>&1 &
SVC_PID=$!
wait_for "[ -f '$FOLDER/Quarterly report.PDF' ] && [ -f '$FOLDER/Receipts/Receipts_2.JPEG' ] && [ -f '$FOLDER/Contract.TIFF' ] && [ -f '$FOLDER/Büro Plan.PDF' ]" "the catch-up"
echo "  the mailbox's jobs are in the folder:"
show_folder

echo "== 4a. a job added at the server appears"
"$BIN/torvoctl" addJob job='{"mailbox":"Sales","name":"Fresh scan","pages":2,"formats":["PDF"]}' >/dev/null
wait_for "[ -f '$FOLDER/Fresh scan.PDF' ]" "the new job"
echo "  + Fresh scan.PDF"

echo "== 4b. a job deleted at the server disappears"
"$BIN/torvoctl" deleteJob id=103 >/dev/null
wait_for "[ ! -e '$FOLDER/Contract.TIFF' ]" "the deleted job's file to go"
echo "  - Contract.TIFF"

echo "== 4c. a file deleted in the folder is deleted on the server"
rm "$FOLDER/Quarterly report.PDF"
wait_for "! \"$BIN/torvoctl\" jobs | grep -q '\"id\" : 101'" "job 101 to leave the server"
echo "  - Quarterly report.PDF: job 101 is gone from the server"
show_folder

echo
echo "Where to look:"
echo "  mapped folder:   $FOLDER"
echo "  engine logs:     $ENGINE_LOGS"
echo "  mapping file:    $SYSTEMDRIVE/ProgramData/Kavenna/Dirlink/KVN_Dirlink.xml"
echo "  simulator log:   $ROOT/torvosim.log"
echo "  server control:  TORVOSIM_CONTROL_PORT=$CONTROL_PORT $BIN/torvoctl jobs"
if [ "$ONCE" -eq 1 ]; then
  cleanup
  echo "Demo finished; everything stopped."
  exit 0
fi
echo "How to stop: press Ctrl-C (or: kill $SVC_PID $SIM_PID)."
echo "Meanwhile add jobs with: TORVOSIM_CONTROL_PORT=$CONTROL_PORT $BIN/torvoctl addJob job='{\"mailbox\":\"Sales\",\"name\":\"More\"}'"
wait "$SVC_PID"

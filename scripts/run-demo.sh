#!/bin/sh
# The folder engine end to end on this machine, over loopback only:
#   1. starts the simulated server with sample mailboxes and jobs,
#   2. maps its mailbox "Sales" to a folder through the mapping data layer,
#   3. starts the engine in its service host: the jobs appear in the folder,
#   4. adds a job at the server (it appears), deletes one there (it
#      disappears), deletes a file in the folder (the job goes on the server).
#
# Usage: scripts/run.sh [--once] [--build-dir DIR] [--] [ROOT]   (scripts/run-demo.sh is the same)
#   ROOT       the run's folder (configuration, temporary files, the mapped
#              folder, logs), relative to the current folder: a new or empty
#              one, or one an earlier run used, which a run empties and makes
#              the user's alone (a folder that holds anything else, or where
#              a run is going on, is refused). Default: a new folder under
#              $TMPDIR (/tmp), kept afterwards (the script says where).
#   --once     run the steps, stop everything and exit (for scripts and CI)
#   --build-dir DIR  the build to run (default: $KVN_BUILD_DIR when set,
#              else build/, else build-test/)
#   --         ends the options (for a ROOT that begins with -)
# Without --once the engine keeps running until Ctrl-C (exit status 130), or
# SIGTERM or SIGHUP; should it end otherwise, the run ends with exit status 1.
# However the run ends, it stops everything it started.
set -eu
NAME=run-demo
# Found through links, whatever CDPATH says.
unset CDPATH
TOP=$(cd -- "$(dirname -- "$(readlink -f -- "$0")")/.." && pwd)
. "$TOP/scripts/lib/demo.sh"

ONCE=0
BUILD_DIR=""
GIVEN_ROOT=""
ENDED=""
while [ $# -gt 0 ]; do
  # After --, every argument is a ROOT.
  case "$ENDED$1" in
    --) ENDED=x ;;
    --once) ONCE=1 ;;
    --build-dir)
      [ $# -ge 2 ] || { echo "$NAME: --build-dir needs a folder (see --help)" >&2; exit 2; }
      shift; BUILD_DIR="$1" ;;
    -h|--help) sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "$NAME: unknown option $1 (see --help)" >&2; exit 2 ;;
    *)
      [ -z "$GIVEN_ROOT" ] || { echo "$NAME: one ROOT only, not also $1 (see --help)" >&2; exit 2; }
      GIVEN_ROOT="$1" ;;
  esac
  shift
done
demo_bin kvnsyncservice
for tool in torvosim torvoctl kvndirlinkmap kvnsyncservice; do
  if [ ! -x "$BIN/$tool" ]; then
    echo "$NAME: $BIN/$tool is missing; build first (scripts/build.sh)" >&2
    exit 1
  fi
done

# ROOT is taken against the folder the script was started from.
demo_traps
demo_root "$GIVEN_ROOT"
cd "$TOP"
FOLDER="$ROOT/Scans"
mkdir -p "$FOLDER"
export SYSTEMDRIVE="$ROOT/drive"
export TMPDIR="$ROOT/tmp"
export KVN_REGISTRY_FILE="$ROOT/registry"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
ENGINE_LOGS="$SYSTEMDRIVE/ProgramData/Kavenna/Dirlink/Logs"
wait_for() { demo_wait_for "$@"; }
# The conditions waited for, as commands: paths are arguments, never code.
in_folder() {
  for file in "$@"; do
    [ -f "$FOLDER/$file" ] || return 1
  done
}
gone_from_folder() { [ ! -e "$FOLDER/$1" ]; }
# A server that cannot be asked is no job gone: the step fails, saying so.
gone_from_server() {
  jobs=$("$BIN/torvoctl" jobs 2>&1) || {
    echo "$NAME: the server cannot be reached to ask for job $1: $jobs" >&2
    return 2
  }
  case "$jobs" in
    *"\"id\" : $1"[!0-9]* | *"\"id\" : $1") return 1 ;;
  esac
}

show_folder() {
  echo "  $FOLDER:"
  (cd "$FOLDER" && find . -type f ! -name Desktop.ini | sed 's|^\./|    |' | sort)
}

echo "== 1. simulated server (loopback) with sample mailboxes and jobs"
demo_start_sim "$TOP/hosts/demo/demo-scenario.json"
echo "  server 127.0.0.2, port $API_PORT; mailbox Sales holds 4 jobs"

echo "== 2. map mailbox Sales to $FOLDER"
echo "demo-sales" | "$BIN/kvndirlinkmap" add --server 127.0.0.2 --server-name "Demo Torvo" \
  --mailbox Sales --mailbox-name Sales --folder "$FOLDER" --password-stdin

echo "== 3. the engine in its service host"
demo_start "$BIN/kvnsyncservice" >"$ROOT/syncservice.log" 2>&1
SVC_PID=$!
DEMO_PIDS="$SVC_PID"
wait_for "the catch-up" in_folder "Quarterly report.PDF" Receipts/Receipts_2.JPEG Contract.TIFF "Büro Plan.PDF"
echo "  the mailbox's jobs are in the folder:"
show_folder

echo "== 4a. a job added at the server appears"
"$BIN/torvoctl" addJob job='{"mailbox":"Sales","name":"Fresh scan","pages":2,"formats":["PDF"]}' >/dev/null
wait_for "the new job" in_folder "Fresh scan.PDF"
echo "  + Fresh scan.PDF"

echo "== 4b. a job deleted at the server disappears"
"$BIN/torvoctl" deleteJob id=103 >/dev/null
wait_for "the deleted job's file to go" gone_from_folder Contract.TIFF
echo "  - Contract.TIFF"

echo "== 4c. a file deleted in the folder is deleted on the server"
rm "$FOLDER/Quarterly report.PDF"
wait_for "job 101 to leave the server" gone_from_server 101
echo "  - Quarterly report.PDF: job 101 is gone from the server"
show_folder

echo
echo "Where to look:"
echo "  mapped folder:   $FOLDER"
echo "  engine logs:     $ENGINE_LOGS"
echo "  mapping file:    $SYSTEMDRIVE/ProgramData/Kavenna/Dirlink/KVN_Dirlink.xml"
echo "  simulator log:   $ROOT/torvosim.log"
if [ "$ONCE" -eq 1 ]; then
  demo_stop
  echo "Demo finished; everything stopped."
  demo_say_root
  exit 0
fi
echo "  server control:  TORVOSIM_CONTROL_PORT=$CONTROL_PORT $BIN/torvoctl jobs"
demo_say_root
echo "How to stop: press Ctrl-C (or: kill $$)."
echo "Meanwhile add jobs with: TORVOSIM_CONTROL_PORT=$CONTROL_PORT $BIN/torvoctl addJob job='{\"mailbox\":\"Sales\",\"name\":\"More\"}'"
# The engine and the simulator end only when stopped: an end that the script
# did not ask for (someone else's signal, a failure) ends the run, saying so.
# Waited for in the background: a signal to the script ends it at once.
while kill -0 "$SVC_PID" 2>/dev/null && kill -0 "$SIM_PID" 2>/dev/null; do
  sleep 1 &
  wait $! || true
done
if ! kill -0 "$SVC_PID" 2>/dev/null; then
  ended="the engine"
  log="$ROOT/syncservice.log"
  pid=$SVC_PID
else
  ended="the simulator"
  log="$ROOT/torvosim.log"
  pid=$SIM_PID
fi
rc=0
wait "$pid" || rc=$?
echo "$NAME: $ended ended (exit status $rc; its log: $log$(demo_space "$ROOT")); stopping" >&2
demo_stop
exit 1

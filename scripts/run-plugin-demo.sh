#!/bin/sh
# The scan panel in a host application, over loopback only:
#   1. starts the simulated server with sample mailboxes and jobs,
#   2. opens the host application kvnpluginhost, which loads the plug-in
#      library and shows the scan panel for that server; log in to the
#      mailbox "Sales" (password demo-sales) or "Legal" (no password), choose
#      a job and press Acquire, or press SCAN and Scan,
#   3. when the panel closes, the images the host got back are written to a
#      folder with summary.json, and everything stops.
#
# Usage: scripts/run-plugin-demo.sh [--format N] [--scan] [--build-dir DIR] [--] [ROOT]
#   --format N  the host's file format: 0 PDF, 1 TIFF (default), 2 JPEG
#   --scan      unattended: the host presses SCAN and Scan itself, and the
#               run ends by itself (a failure ends it too, with its message
#               in summary.json and a non-zero exit status)
#   --build-dir DIR  the build to run (default: $KVN_BUILD_DIR when set,
#              else build/, else build-test/)
#   --          ends the options (for a ROOT that begins with -)
#   ROOT        the run's folder, relative to the current folder: a new or
#               empty one, or one an earlier run used, which a run empties and
#               makes the user's alone (a folder that holds anything else, or
#               where a run is going on, is refused). Default: a new folder
#               under $TMPDIR (/tmp), kept afterwards (the script says where).
# Ctrl-C (exit status 130), SIGTERM (143) or SIGHUP (129) stops everything, as
# does any other end of the run.
# Needs a display (DISPLAY); without one, run it under xvfb-run.
set -eu
NAME=run-plugin-demo
# Found through links, whatever CDPATH says.
unset CDPATH
TOP=$(cd -- "$(dirname -- "$(readlink -f -- "$0")")/.." && pwd)
. "$TOP/scripts/lib/demo.sh"

FORMAT=1
BUILD_DIR=""
GIVEN_ROOT=""
ENDED=""
UNATTENDED=""
while [ $# -gt 0 ]; do
  # After --, every argument is a ROOT.
  case "$ENDED$1" in
    --) ENDED=x ;;
    --format)
      [ $# -ge 2 ] || { echo "$NAME: --format needs 0, 1 or 2 (see --help)" >&2; exit 2; }
      shift
      case "$1" in 0|1|2) FORMAT="$1" ;; *) echo "$NAME: --format takes 0, 1 or 2, not $1" >&2; exit 2 ;; esac ;;
    --scan) UNATTENDED="--scan" ;;
    --build-dir)
      [ $# -ge 2 ] || { echo "$NAME: --build-dir needs a folder (see --help)" >&2; exit 2; }
      shift; BUILD_DIR="$1" ;;
    -h|--help) sed -n '2,26p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "$NAME: unknown option $1 (see --help)" >&2; exit 2 ;;
    *)
      [ -z "$GIVEN_ROOT" ] || { echo "$NAME: one ROOT only, not also $1 (see --help)" >&2; exit 2; }
      GIVEN_ROOT="$1" ;;
  esac
  shift
done
demo_bin kvnpluginhost
for tool in torvosim kvnpluginhost; do
  if [ ! -x "$BIN/$tool" ]; then
    echo "$NAME: $BIN/$tool is missing; build first (scripts/build.sh)" >&2
    exit 1
  fi
done
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "$NAME: no display (DISPLAY is not set); run it on a desktop or under xvfb-run" >&2
  exit 1
fi

# ROOT is taken against the folder the script was started from.
demo_traps
demo_root "$GIVEN_ROOT"
cd "$TOP"
export SYSTEMDRIVE="$ROOT/drive"
export TMPDIR="$ROOT/tmp"
export KVN_REGISTRY_FILE="$ROOT/registry"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"

echo "== 1. simulated server (loopback) with sample mailboxes and jobs"
demo_start_sim "$TOP/hosts/pluginhost/plugin-demo-scenario.json"
echo "  server 127.0.0.2: mailbox Sales (password demo-sales) with 4 jobs, Legal (no password) with 1"

echo "== 2. the host application with the scan panel"
# In the background, waited for: a shell runs its traps only once its
# foreground program ends, and SIGTERM or SIGHUP must end the run at once.
demo_start "$BIN/kvnpluginhost" --server 127.0.0.2 --format "$FORMAT" --out "$ROOT/images" $UNATTENDED
DEMO_PIDS=$!
rc=0
wait "$DEMO_PIDS" || rc=$?
DEMO_PIDS=""

echo "== 3. what the host got back: $ROOT/images"
[ ! -d "$ROOT/images" ] || ls -l "$ROOT/images"
demo_stop
demo_say_root
exit $rc

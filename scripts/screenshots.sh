#!/bin/sh
# Renders every window of the suite in its main states into PNG files, one
# per scene of the GUI host (hosts/guihost), under a virtual display.
#   scripts/screenshots.sh [--] [output folder] [build folder]
# Defaults: the source tree's build/screenshots, and the host from
# $KVN_BUILD_DIR when set, else from its build/ (else build-test/); folders
# given are taken against the current folder.
# Without a display it runs under a virtual display of its own. However it
# ends, it stops all it started and removes its temporary folders.
set -eu
case "${1:-}" in
-h | --help)
  sed -n '2,10s/^# \{0,1\}//p' "$0"
  exit 0
  ;;
--) shift ;;
-*)
  echo "screenshots.sh: unknown option $1 (see --help)" >&2
  exit 2
  ;;
esac
if [ $# -gt 2 ]; then
  echo "screenshots.sh: at most an output folder and a build folder (see --help)" >&2
  exit 2
fi
# Found through links, whatever CDPATH says; the folders given are taken
# against the folder the script was started from.
unset CDPATH
TOP=$(cd -- "$(dirname -- "$(readlink -f -- "$0")")/.." && pwd)
. "$TOP/scripts/lib/stop.sh"
# $1 as an absolute path, taken in the current folder.
absolute() {
  case "$1" in
    /*) printf '%s' "$1" ;;
    *) printf '%s' "$PWD/$1" ;;
  esac
}
OUT=$(absolute "${1:-$TOP/build/screenshots}")
BUILD=${2:-${KVN_BUILD_DIR:-}}
if [ -z "$BUILD" ]; then
  if [ -x "$TOP/build/bin/kvnguihost" ]; then BUILD=$TOP/build; else BUILD=$TOP/build-test; fi
fi
BUILD=$(absolute "$BUILD")
HOST=$BUILD/bin/kvnguihost
if [ ! -x "$HOST" ]; then
  echo "screenshots: $HOST is missing; build the target kvnguihost first" >&2
  exit 1
fi
mkdir -p -- "$OUT"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
export NO_AT_BRIDGE=1 GTK_A11Y=none

# A scene takes seconds; one still running after this long hangs.
SCENE_LIMIT=120

# What it and all it starts make in the temporary folder (the virtual
# display's files, each scene's configuration folder, the GUI host's own)
# goes in a folder of its own, removed however the script ends.
work=""
root=""
cleanup() {
  # The virtual display with all under it, and every other process started
  # (also one started just before a signal came, its process not yet
  # recorded).
  stop_group_end
  [ -z "$work" ] || rm -rf -- "$work"
  work=""
  root=""
}
stop_traps cleanup
work=$(mktemp -d)
export TMPDIR="$work"

run() {
  # Each scene runs with a configuration directory of its own; a scene that
  # hangs is stopped and named, and the others still run. In the
  # background, waited for: a signal to the script ends the scene at once.
  root=$(mktemp -d)
  rc=0
  SYSTEMDRIVE=$root KVN_REGISTRY_FILE=$root/registry HOME=$root XDG_CONFIG_HOME=$root/.config \
    KVN_DESKTOP_OPEN_LOG=$root/opened.txt timeout -k 10 $SCENE_LIMIT "$HOST" --screenshot "$OUT" --scene "$1" &
  wait $! || rc=$?
  if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
    echo "screenshots: scene $1 still ran after $SCENE_LIMIT s and was stopped" >&2
  fi
  rm -rf -- "$root"
  root=""
  return $rc
}

# Without a display, everything runs again under a virtual one, in a
# process group of its own: a stop of this script stops the display and all
# under it.
if [ -z "${DISPLAY:-}" ] && [ -z "${KVN_SCREENSHOTS_INNER:-}" ]; then
  status=0
  stop_group env KVN_SCREENSHOTS_INNER=1 xvfb-run -a -s "-screen 0 1280x1024x24" \
    "$TOP/scripts/screenshots.sh" -- "$OUT" "$BUILD" || status=$?
  exit $status
fi

failed=0
for scene in $("$HOST" --list | awk '{print $1}'); do
  run "$scene" || { echo "screenshots: scene $scene failed" >&2; failed=1; }
done
# The tray program's docked icon and its menu need a tray host and a display
# of their own.
if [ -n "${KVN_SCREENSHOTS_INNER:-}" ]; then
  stop_group "$TOP/scripts/trayscreenshots.sh" "$OUT" "$BUILD" || { echo "screenshots: the tray program failed" >&2; failed=1; }
else
  stop_group xvfb-run -a -s "-screen 0 1280x1024x24" "$TOP/scripts/trayscreenshots.sh" "$OUT" "$BUILD" ||
    { echo "screenshots: the tray program failed" >&2; failed=1; }
fi
exit $failed

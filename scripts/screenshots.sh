#!/bin/sh
# Renders every window of the suite in its main states into PNG files, one
# per scene of the GUI host (hosts/guihost), under a virtual display.
#   scripts/screenshots.sh [output folder] [build folder]
# Defaults: the source tree's build/screenshots, and the host from its build/
# (else build-test/); folders given are taken against the current folder.
set -eu
case "${1:-}" in
-h | --help)
  sed -n '2,6s/^# \{0,1\}//p' "$0"
  exit 0
  ;;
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
BUILD=${2:-}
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

root=""
cleanup() {
  # shellcheck disable=SC2046  # process ids, one word each
  stop_pids $(stop_children)
  [ -z "$root" ] || rm -rf -- "$root"
  root=""
}
stop_traps cleanup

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

if [ -z "${DISPLAY:-}" ] && [ -z "${KVN_SCREENSHOTS_INNER:-}" ]; then
  exec env KVN_SCREENSHOTS_INNER=1 xvfb-run -a -s "-screen 0 1280x1024x24" "$TOP/scripts/screenshots.sh" "$OUT" "$BUILD"
fi

failed=0
for scene in $("$HOST" --list | awk '{print $1}'); do
  run "$scene" || { echo "screenshots: scene $scene failed" >&2; failed=1; }
done
# The tray program's docked icon and its menu need a tray host and a display
# of their own.
if [ -n "${KVN_SCREENSHOTS_INNER:-}" ]; then
  "$TOP/scripts/trayscreenshots.sh" "$OUT" "$BUILD" &
else
  xvfb-run -a -s "-screen 0 1280x1024x24" "$TOP/scripts/trayscreenshots.sh" "$OUT" "$BUILD" &
fi
wait $! || { echo "screenshots: the tray program failed" >&2; failed=1; }
exit $failed

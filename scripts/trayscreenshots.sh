#!/bin/sh
# Pictures of the tray program: its icon docked in a tray host, and its menu
# with three mapped folders. Runs under the current display (screenshots.sh
# calls it inside its virtual display).
#   scripts/trayscreenshots.sh OUTPUT-FOLDER BUILD-FOLDER
set -eu
case "${1:-}" in
  -h|--help) sed -n '2,5p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  -*) echo "trayscreenshots.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
esac
if [ $# -ne 2 ]; then
  echo "trayscreenshots.sh: give OUTPUT-FOLDER and BUILD-FOLDER (see --help)" >&2
  exit 2
fi
OUT=$1
BUILD=$2
# Found through links, whatever CDPATH says.
unset CDPATH
TOP=$(cd -- "$(dirname -- "$(readlink -f -- "$0")")/.." && pwd)
. "$TOP/scripts/lib/stop.sh"
TRAY=$BUILD/bin/KVNSysTrayIcon
if [ ! -x "$TRAY" ]; then
  echo "trayscreenshots: $TRAY is missing; build the target KVNSysTrayIcon first" >&2
  exit 1
fi
for tool in trayer xdotool import; do
  command -v $tool >/dev/null || { echo "trayscreenshots: $tool is missing" >&2; exit 1; }
done
mkdir -p "$OUT"

root=""
cleanup() {
  [ -n "$root" ] || return 0
  services=""
  for run in "$root"/ProgramData/Kavenna/Services/*.run; do
    [ -f "$run" ] || continue
    pid=$(sed -n 's/^pid=//p' "$run")
    kill "$pid" 2>/dev/null && services="$services $pid"
  done
  # The tray host, the tray program, and anything else started (also just
  # before a signal came, its process not yet recorded).
  # shellcheck disable=SC2046  # process ids, one word each
  stop_pids $(stop_children)
  # The folder goes only once nothing writes into it any more (the service
  # logs its stop on the way out); at most 10 s.
  for pid in $services; do
    i=0
    while kill -0 "$pid" 2>/dev/null && [ $i -lt 100 ]; do
      i=$((i + 1))
      sleep 0.1
    done
  done
  rm -rf -- "$root"
}
stop_traps cleanup

root=$(mktemp -d)
export SYSTEMDRIVE=$root KVN_REGISTRY_FILE=$root/registry HOME=$root XDG_CONFIG_HOME=$root/.config
export KVN_DESKTOP_OPEN_LOG=$root/opened.txt NO_AT_BRIDGE=1 GTK_A11Y=none
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
mkdir -p "$root/ProgramData/Kavenna/Dirlink"
cat > "$root/ProgramData/Kavenna/Dirlink/KVN_Dirlink.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<Dirlink>
  <Torvo NameIP="127.0.0.5" DisplayName="Front office" Status="1">
    <MappedFolder Mailbox="7" MailboxName="Scans" Folder="$root/Scans" Status="1"/>
    <MappedFolder Mailbox="9" MailboxName="Invoices" Folder="$root/Invoices 2024" Status="1"/>
  </Torvo>
  <Torvo NameIP="127.0.0.6" DisplayName="Back office" Status="1">
    <MappedFolder Mailbox="2" MailboxName="Contracts" Folder="$root/Contracts.archive" Status="1"/>
  </Torvo>
</Dirlink>
XML

# Waits up to 20 s for a command to succeed.
wait_for() {
  i=0
  until "$@" >/dev/null 2>&1; do
    i=$((i + 1))
    [ $i -lt 200 ] || return 1
    sleep 0.1
  done
}

screen_width=$(xdpyinfo | awk '/dimensions:/ { split($2, d, "x"); print d[1]; exit }')
trayer --edge top --align right --widthtype pixel --width 200 --heighttype pixel --height 48 \
  --SetDockType false --tint 0xdddddd --transparent false &
"$TRAY" --show &
tray=$!

icon_window() {
  for w in $(xdotool search --pid "$tray" 2>/dev/null); do
    xwininfo -id "$w" | grep -q "IsViewable" && xwininfo -id "$w" | grep -q "Width: 4[0-9]" && { echo "$w"; return 0; }
  done
  return 1
}
wait_for icon_window || { echo "trayscreenshots: the icon did not dock" >&2; exit 1; }
sleep 0.5 # let the host paint the icon
left=$((screen_width - 200))
import -window root -crop "200x48+${left}+0" +repage "$OUT/trayicon_docked.png"

w=$(icon_window)
x=$(xwininfo -id "$w" | awk '/Absolute upper-left X/ { print $4 }')
y=$(xwininfo -id "$w" | awk '/Absolute upper-left Y/ { print $4 }')
xdotool mousemove $((x + 24)) $((y + 23)) click 3
menu_shown() { xwininfo -root -children | grep -q '"KVNSysTrayIcon": ("KVNSysTrayIcon"' && \
  xwininfo -root -children | awk '/"KVNSysTrayIcon"/ && $0 !~ /10x10/' | grep -q x; }
wait_for menu_shown || { echo "trayscreenshots: no menu" >&2; exit 1; }
xdotool mousemove $((x + 10)) $((y + 80)) # hover the second item
sleep 0.5
left=$((screen_width - 360))
import -window root -crop "360x240+${left}+0" +repage "$OUT/trayicon_menu.png"
xdotool key Escape
echo "trayscreenshots: $OUT/trayicon_docked.png $OUT/trayicon_menu.png"

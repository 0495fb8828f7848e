#!/bin/sh
# Makes the tray program start when the user logs in to the desktop: writes
# an XDG autostart entry for the current user. The program is started without
# arguments, so the user's "Start at login" choice still decides whether it
# stays.
#
#   scripts/install-trayicon-autostart.sh [--program PATH]   install
#   scripts/install-trayicon-autostart.sh --remove            uninstall
#
# PATH defaults to the release build's program (build/bin/KVNSysTrayIcon).
# The entry goes to $XDG_CONFIG_HOME/autostart (~/.config/autostart).
set -eu
cd "$(dirname "$0")/.."

PROGRAM="$(pwd)/build/bin/KVNSysTrayIcon"
REMOVE=0
while [ $# -gt 0 ]; do
  case "$1" in
    --program) [ $# -ge 2 ] || { echo "install-trayicon-autostart.sh: --program needs a path" >&2; exit 2; }; PROGRAM=$2; shift 2 ;;
    --remove) REMOVE=1; shift ;;
    -h|--help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "install-trayicon-autostart.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done

AUTOSTART="${XDG_CONFIG_HOME:-$HOME/.config}/autostart"
ENTRY="$AUTOSTART/kavenna-trayicon.desktop"

if [ "$REMOVE" = 1 ]; then
  rm -f "$ENTRY"
  exit 0
fi

case "$PROGRAM" in
  /*) ;;
  *) echo "the program must be given by an absolute path: $PROGRAM" >&2; exit 2 ;;
esac
if [ ! -x "$PROGRAM" ]; then
  echo "no such program: $PROGRAM" >&2
  exit 1
fi

# The Exec key's argument is quoted; inside the quotes ", `, $ and \ are
# escaped with a backslash, and every backslash of the resulting string is
# doubled once more by the desktop entry's string escaping.
QUOTED=$(printf '%s' "$PROGRAM" | sed -e 's/[\\"`$]/\\&/g' -e 's/\\/\\\\/g')

mkdir -p "$AUTOSTART"
TMP="$ENTRY.tmp.$$"
cat > "$TMP" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Kavenna tray icon
Comment=Keeps the mailbox synchronisation running and lists the mapped folders
Exec="$QUOTED"
Terminal=false
X-GNOME-Autostart-enabled=true
DESKTOP
mv "$TMP" "$ENTRY"
echo "$ENTRY"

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
NAME=install-trayicon-autostart.sh
# Found through links, whatever CDPATH says.
unset CDPATH
TOP=$(cd -- "$(dirname -- "$(readlink -f -- "$0")")/.." && pwd)

PROGRAM="$TOP/build/bin/KVNSysTrayIcon"
REMOVE=0
while [ $# -gt 0 ]; do
  case "$1" in
    --program) [ $# -ge 2 ] || { echo "$NAME: --program needs a path" >&2; exit 2; }; PROGRAM=$2; shift 2 ;;
    --remove) REMOVE=1; shift ;;
    -h|--help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "$NAME: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done

# The base-directory convention: a relative XDG_CONFIG_HOME is ignored.
CONFIG=${XDG_CONFIG_HOME:-}
case "$CONFIG" in
  /*) ;;
  *)
    [ -n "${HOME:-}" ] || { echo "$NAME: HOME is not set" >&2; exit 1; }
    CONFIG=$HOME/.config ;;
esac
AUTOSTART="$CONFIG/autostart"
ENTRY="$AUTOSTART/kavenna-trayicon.desktop"
if [ -d "$ENTRY" ] || { [ -e "$ENTRY" ] && [ ! -f "$ENTRY" ]; }; then
  echo "$NAME: $ENTRY is not a file; left as it is" >&2
  exit 1
fi

if [ "$REMOVE" = 1 ]; then
  rm -f -- "$ENTRY"
  exit 0
fi

case "$PROGRAM" in
  /*) ;;
  *) echo "$NAME: the program must be given by an absolute path: $PROGRAM" >&2; exit 2 ;;
esac
if [ ! -f "$PROGRAM" ] || [ ! -x "$PROGRAM" ]; then
  echo "$NAME: no such program (an executable file): $PROGRAM" >&2
  exit 1
fi
# An entry's line holds no control character, and its text is UTF-8.
if printf '%s' "$PROGRAM" | LC_ALL=C grep -q '[[:cntrl:]]' \
  || [ "$(printf '%s' "$PROGRAM" | wc -l)" != 0 ] \
  || ! printf '%s' "$PROGRAM" | iconv -f UTF-8 -t UTF-8 >/dev/null 2>&1; then
  echo "$NAME: a desktop entry cannot hold this path (a control character or a line break, or not UTF-8): $PROGRAM" >&2
  exit 1
fi

# The Exec key's argument is quoted; inside the quotes ", `, $ and \ are
# escaped with a backslash, every backslash of the resulting string is
# doubled once more by the desktop entry's string escaping, and a % is
# written %% (a lone % starts a field code).
QUOTED=$(printf '%s' "$PROGRAM" | sed -e 's/[\\"`$]/\\&/g' -e 's/\\/\\\\/g' -e 's/%/%%/g')

mkdir -p -- "$AUTOSTART"
# Written whole beside the entry, then put in its place.
TMP=$(mktemp "$AUTOSTART/.kavenna-trayicon.XXXXXX")
trap 'rm -f -- "$TMP"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
cat >"$TMP" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Kavenna tray icon
Comment=Keeps the mailbox synchronisation running and lists the mapped folders
Exec="$QUOTED"
Terminal=false
X-GNOME-Autostart-enabled=true
DESKTOP
chmod 644 "$TMP"
mv -fT -- "$TMP" "$ENTRY"
echo "$ENTRY"

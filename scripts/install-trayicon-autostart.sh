#!/bin/sh
# Makes the tray program start when the user logs in to the desktop: writes
# an XDG autostart entry for the current user. The program is started without
# arguments, so the user's "Start at login" choice still decides whether it
# stays.
#
#   scripts/install-trayicon-autostart.sh [--program PATH]   install
#   scripts/install-trayicon-autostart.sh --remove            uninstall
#
# PATH defaults to the program of the build KVN_BUILD_DIR names, else of the
# release build (build/bin/KVNSysTrayIcon).
# The entry goes to $XDG_CONFIG_HOME/autostart (~/.config/autostart).
set -eu
NAME=install-trayicon-autostart.sh
# Found through links, whatever CDPATH says.
unset CDPATH
TOP=$(cd -- "$(dirname -- "$(readlink -f -- "$0")")/.." && pwd)

PROGRAM="${KVN_BUILD_DIR:-$TOP/build}/bin/KVNSysTrayIcon"
REMOVE=0
while [ $# -gt 0 ]; do
  case "$1" in
    --program) [ $# -ge 2 ] || { echo "$NAME: --program needs a path" >&2; exit 2; }; PROGRAM=$2; shift 2 ;;
    --remove) REMOVE=1; shift ;;
    -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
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
# An entry's line holds no control character (C0, DEL, C1), and its text
# is UTF-8.
. "$TOP/scripts/lib/text.sh"
if ! text_is_plain "$PROGRAM"; then
  echo "$NAME: a desktop entry cannot hold this path (a control character or a line break, or not UTF-8): $PROGRAM" >&2
  exit 1
fi

# An argument of the Exec key, quoted: inside the quotes ", `, $ and \ are
# escaped with a backslash, every backslash of the resulting string is
# doubled once more by the desktop entry's string escaping, and a % is
# written %% (a lone % starts a field code).
exec_argument() {
  printf '"%s"' "$(printf '%s' "$1" | sed -e 's/[\\"`$]/\\&/g' -e 's/\\/\\\\/g' -e 's/%/%%/g')"
}
# Desktops look the Exec key's program up as it is written, before its %%
# becomes %: a program whose path holds a % is started by the shell, which
# is found, with the path as its argument.
case "$PROGRAM" in
  *%*) EXEC="/bin/sh -c $(exec_argument 'exec "$0"') $(exec_argument "$PROGRAM")" ;;
  *) EXEC=$(exec_argument "$PROGRAM") ;;
esac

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
Exec=$EXEC
Terminal=false
X-GNOME-Autostart-enabled=true
DESKTOP
chmod 644 "$TMP"
mv -fT -- "$TMP" "$ENTRY"
echo "$ENTRY"

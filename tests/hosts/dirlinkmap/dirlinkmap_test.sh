#!/bin/bash
# The mapping tool as a user runs it: removing a mapping that is not there
# fails and says so, removing one takes its password file along; a password
# typed at a terminal gets a prompt on standard error and is not echoed, one
# from a pipe gets no prompt; input that is no password stores nothing, nor
# does an end of input or a signal at the prompt, which leave the terminal
# as it was; a folder that cannot take files or a server that is no address
# is refused; a user who is not root needs no SYSTEMDRIVE; root does nothing
# in a configuration directory of another user's.
#   dirlinkmap_test.sh PATH-TO-kvndirlinkmap
set -u
MAP=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
export SYSTEMDRIVE="$root/drive" KVN_REGISTRY_FILE="$root/registry" HOME="$root/home" TMPDIR="$root"
mkdir -p "$SYSTEMDRIVE" "$HOME" "$root/Sales" "$root/Other"
pwd_dir="$SYSTEMDRIVE/ProgramData/Kavenna/Dirlink"
. "$(dirname "$0")/../../support/checks.sh"

# Removing what is not mapped: no mapping file yet, another server, another mailbox.
"$MAP" add --server 127.0.0.2 --mailbox Sales --folder "$root/Sales" </dev/null
for case in "none 127.0.0.9 Sales" "server 127.0.0.3 Sales" "mailbox 127.0.0.2 Legal"; do
  set -- $case
  if [ "$1" = none ]; then
    export SYSTEMDRIVE="$root/empty-drive"
    mkdir -p "$SYSTEMDRIVE"
  fi
  err=$("$MAP" remove --server "$2" --mailbox "$3" 2>&1 >/dev/null)
  rc=$?
  [ "$rc" = 1 ] && case "$err" in *"no mapping"*"$3"*) true ;; *) false ;; esac
  expect "remove of an unmapped mailbox ($1) fails and says so" $? "rc=$rc, stderr: $err"
  export SYSTEMDRIVE="$root/drive"
done
"$MAP" remove --server 127.0.0.2 --mailbox Sales
rc=$?
[ "$rc" = 0 ] && [ -z "$("$MAP" list)" ]
expect "remove of a mapped mailbox succeeds" $? "rc=$rc, list: $("$MAP" list)"

# Removing a mapping removes its password file, and only its own.
echo "sales-secret" | "$MAP" add --server 127.0.0.2 --mailbox Sales --folder "$root/Sales" --password-stdin
echo "other-secret" | "$MAP" add --server 127.0.0.2 --mailbox Other --folder "$root/Other" --password-stdin
[ -f "$pwd_dir/KVN_127.0.0.2_Sales.viz" ] && [ -f "$pwd_dir/KVN_127.0.0.2_Other.viz" ]
expect "a mapping with a password has its password file" $? "files: $(ls "$pwd_dir")"
"$MAP" remove --server 127.0.0.2 --mailbox Sales
[ ! -e "$pwd_dir/KVN_127.0.0.2_Sales.viz" ] && [ -f "$pwd_dir/KVN_127.0.0.2_Other.viz" ]
expect "removing a mapping removes its password file only" $? "files: $(ls "$pwd_dir")"
"$MAP" remove --server 127.0.0.2 --mailbox Other

# Removing the last mapping of a folder gives it the standard folder icon
# again, as the mapping dialog does; a folder another mailbox still maps
# stays marked.
standard_icon="IconFile=$SYSTEMDRIVE/Windows/System32/shell32.dll"
mkdir -p "$root/Marked" "$root/Shared"
for folder in Marked Shared; do
  printf '[.ShellClassInfo]\r\nIconFile=/opt/k/Resources/Images/kvn_ok.ico\r\nIconIndex=00\r\n' \
    >"$root/$folder/Desktop.ini"
done
"$MAP" add --server 127.0.0.2 --mailbox Marked --folder "$root/Marked" </dev/null
"$MAP" add --server 127.0.0.2 --mailbox SharedA --folder "$root/Shared" </dev/null
"$MAP" add --server 127.0.0.3 --mailbox SharedB --folder "$root/Shared" </dev/null
while IFS='|' read -r name server mailbox folder want; do
  err=$("$MAP" remove --server "$server" --mailbox "$mailbox" 2>&1 >/dev/null)
  rc=$?
  ini=$(tr -d '\r' <"$root/$folder/Desktop.ini" 2>/dev/null)
  case "$want" in
  standard) [ "$rc" = 0 ] && grep -qxF "$standard_icon" <<<"$ini" ;;
  marked) [ "$rc" = 0 ] && grep -q 'kvn_ok.ico' <<<"$ini" ;;
  esac
  expect "removing $name" $? "rc=$rc, stderr: $err, Desktop.ini: $ini"
done <<'CASES'
the only mapping of a folder resets its icon|127.0.0.2|Marked|Marked|standard
one of two mappings of a folder leaves it marked|127.0.0.2|SharedA|Shared|marked
the last of them resets its icon|127.0.0.3|SharedB|Shared|standard
CASES

# Nothing was stored: no mapping and no password file of the mailbox.
nothing_stored() {
  [ -z "$("$MAP" list)" ] && [ ! -e "$pwd_dir/KVN_127.0.0.2_Refused.viz" ]
}

# What is no password is refused, and the tool says why.
printf 'ab\000cd\n' >"$root/nul"
printf '\377\376secret\n' >"$root/latin"
head -c 5000 /dev/zero | tr '\0' a >"$root/long"
: >"$root/empty"
add_refused() { "$MAP" add --server 127.0.0.2 --mailbox Refused --folder "$root/Sales" --password-stdin; }
while IFS='|' read -r name reason; do
  case "$name" in
  "a closed standard input") err=$(add_refused 2>&1 >/dev/null <&-) ;;
  "/dev/null") err=$(add_refused 2>&1 >/dev/null </dev/null) ;;
  "an empty file") err=$(add_refused 2>&1 >/dev/null <"$root/empty") ;;
  "a NUL byte") err=$(add_refused 2>&1 >/dev/null <"$root/nul") ;;
  "text that is not UTF-8") err=$(add_refused 2>&1 >/dev/null <"$root/latin") ;;
  "a line of 5000 bytes") err=$(add_refused 2>&1 >/dev/null <"$root/long") ;;
  "50 MB without a line end") err=$(head -c 50000000 /dev/zero | tr '\0' a | add_refused 2>&1 >/dev/null) ;;
  esac
  rc=$?
  [ "$rc" = 1 ] && case "$err" in *"$reason"*"nothing stored"*) true ;; *) false ;; esac && nothing_stored
  expect "a password from $name is refused" $? "rc=$rc, stderr: $err, list: $("$MAP" list)"
done <<'CASES'
a closed standard input|standard input is closed
/dev/null|no password
an empty file|no password
a NUL byte|NUL byte
text that is not UTF-8|not UTF-8
a line of 5000 bytes|longer than 4095
50 MB without a line end|longer than 4095
CASES

# An empty line given on purpose is an empty password.
echo "" | "$MAP" add --server 127.0.0.2 --mailbox Empty --folder "$root/Sales" --password-stdin
rc=$?
[ "$rc" = 0 ] && "$MAP" list | grep -q Empty
expect "an empty line is an empty password" $? "rc=$rc, list: $("$MAP" list)"
"$MAP" remove --server 127.0.0.2 --mailbox Empty

# A folder that cannot take files, a server that is no address, or a value
# that is given but cannot be taken is refused, saying what is wrong with it.
# The values are read by printf %b; NAMES are more options, split at blanks.
touch "$root/a-file"
while IFS='|' read -r name server mailbox folder names want reason; do
  server=$(printf '%b' "$server")
  mailbox=$(printf '%b' "$mailbox")
  folder=$(printf '%b' "$folder")
  # shellcheck disable=SC2046 # the names' options are words
  set -- $(printf '%b' "$names")
  err=$("$MAP" add --server "$server" --mailbox "$mailbox" --folder "$root/$folder" "$@" </dev/null 2>&1 >/dev/null)
  rc=$?
  [ "$rc" = "$want" ] && case "$err" in *"$reason"*) true ;; *) false ;; esac && nothing_stored
  expect "$name is refused" $? "rc=$rc, stderr: $err, list: $("$MAP" list)"
done <<'CASES'
a folder that does not exist|127.0.0.2|Refused|missing||1|not a folder
a file as the folder|127.0.0.2|Refused|a-file||1|not a folder
a server with a blank|hello world|Refused|Sales||2|not a server address
a server with a line break|127.0.0.2\nx|Refused|Sales||2|--server is not UTF-8 text without control characters
a mailbox with a line break|127.0.0.2|a\nb|Sales||2|--mailbox is not UTF-8 text without control characters
a mailbox with a tab|127.0.0.2|Sales\tx|Sales||2|--mailbox is not UTF-8 text without control characters
a mailbox with an escape|127.0.0.2|Sales\033[2J|Sales||2|--mailbox is not UTF-8 text without control characters
a mailbox with a C1 control|127.0.0.2|Sales\xc2\x85|Sales||2|--mailbox is not UTF-8 text without control characters
a folder with a line break|127.0.0.2|Refused|Sales\nx||2|--folder is not UTF-8 text without control characters
a server name with an escape|127.0.0.2|Refused|Sales|--server-name a\033b|2|--server-name is not UTF-8 text without
a mailbox name with a delete|127.0.0.2|Refused|Sales|--mailbox-name Sales\x7f|2|--mailbox-name is not UTF-8 text without
an address out of range|127.0.0.300|Refused|Sales||2|not a server address
a server that is not UTF-8|\xffscanner|Refused|Sales||2|--server is not UTF-8 text
a mailbox that is not UTF-8|127.0.0.2|Sales\xc0\xaf|Sales||2|--mailbox is not UTF-8 text
a folder that is not UTF-8|127.0.0.2|Refused|Sales\xe9t\xe9||2|--folder is not UTF-8 text
a server name that is not UTF-8|127.0.0.2|Refused|Sales|--server-name \xff|2|--server-name is not UTF-8 text
a mailbox name that is not UTF-8|127.0.0.2|Refused|Sales|--mailbox-name Caf\xe9|2|--mailbox-name is not UTF-8 text
an empty server||Refused|Sales||2|--server is empty
an empty mailbox|127.0.0.2||Sales||2|--mailbox is empty
CASES
"$MAP" add --server scanner.local --mailbox Named --folder "$root/Sales" </dev/null
rc=$?
[ "$rc" = 0 ] && "$MAP" list | grep -q "^scanner.local"
expect "a server's host name is taken" $? "rc=$rc, list: $("$MAP" list)"
"$MAP" remove --server scanner.local --mailbox Named

# From a pipe: no prompt.
err=$(echo "pipe-secret" | "$MAP" add --server 127.0.0.2 --mailbox Pipe --folder "$root/Sales" --password-stdin 2>&1 >/dev/null)
rc=$?
[ "$rc" = 0 ] && [ -z "$err" ]
expect "a password from a pipe gets no prompt" $? "rc=$rc, stderr: $err"
"$MAP" remove --server 127.0.0.2 --mailbox Pipe

# At a terminal (script(1) gives the tool one). A shell around the tool
# reports its status and whether the terminal echoes afterwards; keys are
# typed, or the tool is signalled, once the prompt is there.
#   at_terminal MAILBOX ACTION: ACTION is the keys to type, or a signal name
cat >"$root/at-terminal.sh" <<'SCRIPT'
# at-terminal.sh PIDFILE PROGRAM ARGUMENTS...
# Started in the background, this shell ignores Ctrl-C, and so would the
# program; it gets Ctrl-C as from an interactive shell.
pidfile=$1
shift
sh -c 'echo $$ >"$0"; exec env --default-signal=INT "$@"' "$pidfile" "$@"
echo "rc=$?"
if stty -a | tr ' ;' '\n\n' | grep -qx echo; then echo echo-on; else echo echo-off; fi
SCRIPT
at_terminal() {
  local keys=$root/keys screen=$root/screen pidfile=$root/pid
  rm -f "$keys" "$screen" "$pidfile"
  mkfifo "$keys"
  script -qec "sh '$root/at-terminal.sh' '$pidfile' '$MAP' add --server 127.0.0.2 --mailbox '$1' \
    --folder '$root/Sales' --password-stdin" /dev/null <"$keys" >"$screen" 2>&1 &
  local typist=$!
  exec 3>"$keys"
  for _ in $(seq 300); do
    grep -q Password "$screen" 2>/dev/null && break
    kill -0 "$typist" 2>/dev/null || break
    sleep 0.1
  done
  case "$2" in
  TERM | HUP) kill -"$2" "$(cat "$pidfile")" ;;
  *) printf "$2" >&3 ;;
  esac
  # The tool ends at once; one that does not is stopped after a while.
  for _ in $(seq 300); do
    grep -q "^echo-o" "$screen" 2>/dev/null && break
    kill -0 "$typist" 2>/dev/null || break
    sleep 0.1
  done
  grep -q "^echo-o" "$screen" || kill "$(cat "$pidfile")" 2>/dev/null
  exec 3>&-
  wait "$typist"
  tr -d '\r' <"$screen"
}

out=$(at_terminal Tty 'tty-secret\n')
case "$out" in *Password*) prompt=0 ;; *) prompt=1 ;; esac
expect "a password from a terminal gets a prompt" $prompt "output: $out"
case "$out" in *tty-secret*) echoed=0 ;; *) echoed=1 ;; esac
case "$out" in *rc=0*echo-on*) [ "$echoed" = 1 ] ;; *) false ;; esac
expect "a password from a terminal is not echoed" $? "output: $out"
"$MAP" list | grep -q "Tty"
expect "the mapping typed at a terminal is written" $? "list: $("$MAP" list)"
"$MAP" remove --server 127.0.0.2 --mailbox Tty

# The end of input (Ctrl-D), Ctrl-C, SIGTERM or SIGHUP at the prompt: nothing
# stored, and the terminal echoes again.
for action in '\004' '\003' TERM HUP; do
  out=$(at_terminal Refused "$action")
  case "$out" in *rc=1*echo-on*) nothing_stored ;; *) false ;; esac
  expect "$action at the prompt stores nothing and restores the terminal" $? \
    "output: $out, list: $("$MAP" list)"
done

# A user who is not root, without SYSTEMDRIVE: the mapping goes to the
# user's own data folder. (Shown as the user "nobody" when run as root; a
# test run by a normal user shows it as that user.)
if [ "$(id -u)" = 0 ]; then
  AS_USER="setpriv --reuid=65534 --regid=65534 --clear-groups"
  user_root=$(mktemp -d /tmp/kvn-user.XXXXXX)
  chmod 755 "$user_root"
  mkdir -p "$user_root/home/Scans"
  chown -R 65534:65534 "$user_root/home"
else
  AS_USER=""
  user_root=$(mktemp -d)
  mkdir -p "$user_root/home/Scans"
fi
err=$(cd "$user_root/home" && env -u SYSTEMDRIVE -u XDG_DATA_HOME HOME="$user_root/home" TMPDIR="$user_root/home" \
  $AS_USER "$MAP" add --server 127.0.0.2 --mailbox User --folder "$user_root/home/Scans" </dev/null 2>&1)
rc=$?
[ "$rc" = 0 ] && [ -s "$user_root/home/.local/share/Kavenna/Dirlink/KVN_Dirlink.xml" ]
expect "a user who is not root maps a mailbox without SYSTEMDRIVE" $? \
  "rc=$rc, stderr: $err, files: $(cd "$user_root/home" && find . | head)"
rm -rf "$user_root"

# A home reached through a link of root's (as /home -> /var/home) or of the
# user's own, with TMPDIR through it too, is the user's own way: the tool
# lists and maps there. Root's own drive through root's link likewise.
ways=$(mktemp -d /tmp/kvn-ways.XXXXXX)
chmod 755 "$ways"
mkdir -p "$ways/var/home/user/real/Scans" "$ways/rootdrive"
ln -s "$ways/var/home" "$ways/home"
ln -s real "$ways/var/home/user/link"
ln -s "$ways/rootdrive" "$ways/rootlink"
if [ "$(id -u)" = 0 ]; then
  AS_USER="setpriv --reuid=65534 --regid=65534 --clear-groups"
  chown -R 65534:65534 "$ways/var/home/user"
  chown -h 65534:65534 "$ways/var/home/user/link"
else
  AS_USER=""
fi
for how in "root's-link $ways/home/user/real" "user's-link $ways/var/home/user/link"; do
  set -- $how
  for command in list "add --server 127.0.0.2 --mailbox User --folder $2/Scans"; do
    err=$(cd "$2" && env -u SYSTEMDRIVE -u XDG_DATA_HOME HOME="$2" TMPDIR="$2" \
      $AS_USER "$MAP" $command </dev/null 2>&1 >/dev/null)
    rc=$?
    expect "a home through $1: ${command%% *} works" $([ "$rc" = 0 ]; echo $?) "rc=$rc, stderr: $err"
  done
done
[ -s "$ways/var/home/user/real/.local/share/Kavenna/Dirlink/KVN_Dirlink.xml" ]
expect "the mapping made through a link of the user's is in the user's home" $? \
  "files: $(cd "$ways/var/home/user/real" && find . | head)"
# A drive in a folder that anyone may write and that is not sticky is no
# user's own: anyone could put a link in its way.
mkdir -m 777 "$ways/shared"
chmod 777 "$ways/shared"
err=$(cd / && SYSTEMDRIVE="$ways/shared/drive" $AS_USER "$MAP" list </dev/null 2>&1 >/dev/null)
rc=$?
[ "$rc" = 1 ] && case "$err" in *"may be changed by every user"*) true ;; *) false ;; esac
expect "a drive in a folder anyone may change is refused" $? "rc=$rc, stderr: $err"
if [ "$(id -u)" = 0 ]; then
  err=$(SYSTEMDRIVE="$ways/rootlink" "$MAP" list </dev/null 2>&1 >/dev/null)
  rc=$?
  expect "root's drive through root's own link: list works" $([ "$rc" = 0 ]; echo $?) "rc=$rc, stderr: $err"
fi
rm -rf "$ways"

# Root on a configuration directory of another user's, or one behind a link of theirs:
# the tool reads, makes and writes nothing there, names the user and fails.
if [ "$(id -u)" = 0 ]; then
  for how in owned linked; do
    drive="$root/foreign-$how"
    mkdir -p "$drive/ProgramData" "$root/elsewhere-$how"
    if [ "$how" = owned ]; then
      mkdir -p "$drive/ProgramData/Kavenna/Dirlink"
      chown -R 65534:65534 "$drive/ProgramData/Kavenna"
    else
      ln -s "$root/elsewhere-$how" "$drive/ProgramData/Kavenna"
      chown -h 65534:65534 "$drive/ProgramData/Kavenna"
    fi
    for command in "add --server 127.0.0.2 --mailbox Sales --folder $root/Sales" "list"; do
      err=$(SYSTEMDRIVE="$drive" "$MAP" $command </dev/null 2>&1 >/dev/null)
      rc=$?
      left=$(find "$drive/ProgramData/Kavenna/" "$root/elsewhere-$how" -mindepth 1 ! -user 65534)
      [ "$rc" = 1 ] && [ -z "$left" ] && case "$err" in *"not a folder of this user's"*) true ;; *) false ;; esac
      expect "root's ${command%% *} on a directory of another user's ($how) does nothing there" $? \
        "rc=$rc, stderr: $err, left: $left"
    done
  done
fi

# Root's drive named inside a sticky folder anyone may write, and missing: a
# user who plants a link of theirs at its name and takes it away, over and
# over, gets nothing of root's made or written in the folder the link names.
if [ "$(id -u)" = 0 ]; then
  sticky=$(mktemp -d /tmp/kvn-sticky.XXXXXX)
  chmod 1777 "$sticky"
  mkdir "$sticky/users"
  chown 65534:65534 "$sticky/users"
  setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '
    i=0
    while [ $i -lt 200000 ] && [ ! -e "$1/stop" ]; do
      ln -s "$1/users" "$1/drive" 2>/dev/null
      rm -f "$1/drive" 2>/dev/null
      i=$((i + 1))
    done' sh "$sticky" &
  planter=$!
  for run in $(seq 20); do
    SYSTEMDRIVE="$sticky/drive" HOME="$root/home" "$MAP" add --server 127.0.0.2 --mailbox Race \
      --folder "$root/Sales" </dev/null >/dev/null 2>&1
    [ -L "$sticky/drive" ] || rm -rf "$sticky/drive"
  done
  touch "$sticky/stop"
  wait "$planter"
  left=$(find "$sticky/users" -mindepth 1)
  [ -z "$left" ]
  expect "root's drive in a sticky folder: a user's planted link gets nothing of root's" $? "left: $left"
  rm -rf "$sticky"
fi

expect_summary

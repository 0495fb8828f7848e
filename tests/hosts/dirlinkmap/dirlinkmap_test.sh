#!/bin/bash
# The mapping tool as a user runs it: removing a mapping that is not there
# fails and says so; a password typed at a terminal gets a prompt on standard
# error and is not echoed; one from a pipe gets no prompt; a user who is not
# root needs no SYSTEMDRIVE.
#   dirlinkmap_test.sh PATH-TO-kvndirlinkmap
set -u
MAP=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
export SYSTEMDRIVE="$root/drive" KVN_REGISTRY_FILE="$root/registry" HOME="$root/home" TMPDIR="$root"
mkdir -p "$SYSTEMDRIVE" "$HOME"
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

# From a pipe: no prompt.
err=$(echo "pipe-secret" | "$MAP" add --server 127.0.0.2 --mailbox Pipe --folder "$root/Pipe" --password-stdin 2>&1 >/dev/null)
rc=$?
[ "$rc" = 0 ] && [ -z "$err" ]
expect "a password from a pipe gets no prompt" $? "rc=$rc, stderr: $err"

# From a terminal (script(1) gives the tool one): the prompt shows, the
# password does not. The password is typed once the prompt is there.
mkfifo "$root/keys"
script -qec "'$MAP' add --server 127.0.0.2 --mailbox Tty --folder '$root/Tty' --password-stdin" /dev/null \
  <"$root/keys" >"$root/screen" 2>&1 &
typist=$!
exec 3>"$root/keys"
for _ in $(seq 100); do
  grep -q Password "$root/screen" 2>/dev/null && break
  kill -0 "$typist" 2>/dev/null || break
  sleep 0.1
done
echo "tty-secret" >&3
exec 3>&-
wait "$typist"
rc=$?
out=$(cat "$root/screen")
case "$out" in *Password*) prompt=0 ;; *) prompt=1 ;; esac
expect "a password from a terminal gets a prompt" $prompt "output: $out"
case "$out" in *tty-secret*) echoed=0 ;; *) echoed=1 ;; esac
[ "$rc" = 0 ] && [ "$echoed" = 1 ]
expect "a password from a terminal is not echoed" $? "rc=$rc, output: $out"
"$MAP" list | grep -q "Tty"
expect "the mapping typed at a terminal is written" $? "list: $("$MAP" list)"

# A user who is not root, without SYSTEMDRIVE: the mapping goes to the
# user's own data folder. (Shown as the user "nobody" when run as root; a
# test run by a normal user shows it as that user.)
if [ "$(id -u)" = 0 ]; then
  AS_USER="setpriv --reuid=65534 --regid=65534 --clear-groups"
  user_root=$(mktemp -d /tmp/kvn-user.XXXXXX)
  chmod 755 "$user_root"
  mkdir -p "$user_root/home"
  chown 65534:65534 "$user_root/home"
else
  AS_USER=""
  user_root=$(mktemp -d)
  mkdir -p "$user_root/home"
fi
err=$(cd "$user_root/home" && env -u SYSTEMDRIVE -u XDG_DATA_HOME HOME="$user_root/home" TMPDIR="$user_root/home" \
  $AS_USER "$MAP" add --server 127.0.0.2 --mailbox User --folder "$user_root/home/Scans" </dev/null 2>&1)
rc=$?
[ "$rc" = 0 ] && [ -s "$user_root/home/.local/share/Kavenna/Dirlink/KVN_Dirlink.xml" ]
expect "a user who is not root maps a mailbox without SYSTEMDRIVE" $? \
  "rc=$rc, stderr: $err, files: $(cd "$user_root/home" && find . | head)"
rm -rf "$user_root"

expect_summary

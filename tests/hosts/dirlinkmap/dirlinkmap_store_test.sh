#!/bin/bash
# The mapping tool and the files it shares with other processes: the
# mapping's lock is only ever a private regular file of the user's (what is
# planted at its name is neither followed nor emptied, and the command fails
# saying so), a wait for another holder is told on standard error naming it,
# a mapping file cut short is said to be so and is never replaced, and
# mailboxes whose names differ only in a domain or folder part, or are very
# long, each get a password file of their own.
#   dirlinkmap_store_test.sh PATH-TO-kvndirlinkmap
set -u
MAP=$1
root=$(mktemp -d)
holder=""
trap '[ -n "$holder" ] && kill "$holder" 2>/dev/null; rm -rf "$root"' EXIT
export KVN_REGISTRY_FILE="$root/registry" HOME="$root/home" TMPDIR="$root"
mkdir -p "$HOME" "$root/Sales"
. "$(dirname "$0")/../../support/checks.sh"

# A fresh configuration directory for each case: use_drive NAME
use_drive() {
  export SYSTEMDRIVE="$root/drive-$1"
  config="$SYSTEMDRIVE/ProgramData/Kavenna"
  lock="$config/KVN_XML_MUTEX.lock"
  mapping="$config/Dirlink/KVN_Dirlink.xml"
  mkdir -p "$config/Dirlink"
}
add() { "$MAP" add --server 127.0.0.2 --mailbox "$1" --folder "$root/Sales" --password-stdin <<<"$2"; }
# The password file the mapping file names for a mailbox.
password_file() {
  grep -F "Mailbox=\"$1\"" "$mapping" | sed -n 's/.*PwdFileName="\([^"]*\)".*/\1/p'
}

# What stands at the lock's name is not used: the command fails naming the
# lock and what is there, and nothing is emptied, written or mapped.
while IFS='|' read -r kind said; do
  use_drive "planted-$kind"
  echo "someone else's" >"$root/victim-$kind"
  case "$kind" in
  symlink) ln -s "$root/victim-$kind" "$lock" ;;
  hardlink) ln "$root/victim-$kind" "$lock" ;;
  fifo) mkfifo "$lock" ;;
  folder) mkdir "$lock" ;;
  esac
  for command in add list; do
    if [ "$command" = add ]; then
      err=$(add Sales secret 2>&1 >/dev/null)
    else
      err=$("$MAP" list 2>&1 >/dev/null)
    fi
    rc=$?
    [ "$rc" = 1 ] && [ "$(cat "$root/victim-$kind")" = "someone else's" ] && [ ! -e "$mapping" ] &&
      case "$err" in *KVN_XML_MUTEX.lock*"$said"*) true ;; *) false ;; esac
    expect "$command with a $kind at the mapping's lock fails and says so" $? "rc=$rc, stderr: $err"
  done
done <<'CASES'
symlink|symbolic link
hardlink|hard link
fifo|FIFO
folder|folder
CASES

# The lock is its user's alone, also where an earlier version left it open.
use_drive mode
add Sales secret
[ "$(stat -c %a "$lock")" = 600 ]
expect "the mapping's lock is made private" $? "mode: $(stat -c %a "$lock")"
chmod 644 "$lock"
"$MAP" list >/dev/null
[ "$(stat -c %a "$lock")" = 600 ]
expect "a lock others may read is made private again" $? "mode: $(stat -c %a "$lock")"

# A wait for another holder is told on standard error, naming the lock and
# the holder, and the command goes on once the holder lets go.
use_drive wait
add Listed secret >/dev/null
mkfifo "$root/release"
perl -e 'use Fcntl ":flock"; open(my $l, ">>", $ARGV[0]) or die; flock($l, LOCK_EX) or die;
         open(my $r, "<", $ARGV[1]) or die; my $line = <$r>;' "$lock" "$root/release" &
holder=$!
exec 5>"$root/release" # opened once the holder holds the lock
# A list meanwhile answers at once with what the last change left, waiting
# for no one.
out=$("$MAP" list 2>"$root/list-err" 5>&-)
rc=$?
[ "$rc" = 0 ] && [ "$out" = "$(printf '127.0.0.2\tListed\t%s' "$root/Sales")" ] && [ ! -s "$root/list-err" ]
expect "a list while another process holds the lock answers at once" $? \
  "rc=$rc, out: $out, stderr: $(cat "$root/list-err")"
add Waited secret 2>"$root/wait-err" >/dev/null 5>&- &
waiter=$!
for _ in $(seq 200); do
  grep -q "waiting for the lock" "$root/wait-err" && break
  sleep 0.1
done
err=$(cat "$root/wait-err")
case "$err" in *"$lock"*"process $holder"*) true ;; *) false ;; esac
expect "a wait for the mapping's lock is told, naming the holder" $? "stderr: $err"
exec 5>&-
wait "$holder"
holder=""
wait "$waiter"
rc=$?
[ "$rc" = 0 ] && "$MAP" list | grep -q Waited
expect "the command goes on once the holder lets go" $? \
  "rc=$rc, stderr: $(cat "$root/wait-err"), list: $("$MAP" list)"

# A mapping file cut short: listing says so and fails, changing it is refused,
# and the file stays as it is, with no copy beside it.
use_drive cut
add Sales one
add Legal two
head -c 200 "$mapping" >"$root/cut" && cat "$root/cut" >"$mapping"
err=$("$MAP" list 2>&1 >/dev/null)
rc=$?
[ "$rc" = 1 ] && case "$err" in *"cut short or damaged"*) true ;; *) false ;; esac
expect "list of a mapping file cut short fails and says so" $? "rc=$rc, stderr: $err"
for command in "add Other three" "remove"; do
  if [ "$command" = remove ]; then
    err=$("$MAP" remove --server 127.0.0.2 --mailbox Sales 2>&1 >/dev/null)
  else
    err=$(add Other three 2>&1 >/dev/null)
  fi
  rc=$?
  [ "$rc" = 1 ] && cmp -s "$mapping" "$root/cut" && [ -z "$(ls "$config/Dirlink" | grep unreadable)" ] &&
    case "$err" in *"cut short or damaged"*) true ;; *) false ;; esac
  expect "${command%% *} on a mapping file cut short is refused and keeps it" $? \
    "rc=$rc, stderr: $err, files: $(ls "$config/Dirlink")"
done

# Mailboxes with the same last name part, and a very long one: a password
# file each, which stays when another mapping goes.
use_drive names
long=$(printf 'm%.0s' $(seq 240))
for mailbox in Sales evil/Sales 'DOMAIN\Sales' "$long"; do
  err=$(add "$mailbox" "secret of $mailbox" 2>&1 >/dev/null)
  rc=$?
  [ "$rc" = 0 ]
  expect "add of mailbox ${mailbox:0:20} succeeds" $? "rc=$rc, stderr: $err"
done
files=$(for mailbox in Sales evil/Sales 'DOMAIN\Sales' "$long"; do password_file "$mailbox"; done)
[ "$(echo "$files" | sort -u | wc -l)" = 4 ] && for file in $files; do
  [ -f "$file" ] && [ "$(basename "$file" | wc -c)" -le 216 ] || exit 1
done
expect "each mapping has a password file of its own that fits" $? "files: $files"
"$MAP" remove --server 127.0.0.2 --mailbox evil/Sales
sales=$(password_file Sales)
[ -n "$sales" ] && [ -f "$sales" ] && [ "$sales" != "$(echo "$files" | sed -n 2p)" ]
expect "removing evil/Sales keeps the password file of Sales" $? "Sales: $sales, files: $(ls "$config/Dirlink")"

expect_summary

#!/bin/bash
# The demonstrations as a newcomer runs them: each twice with the same ROOT
# (given relative to the current folder), with ROOTs named with any character
# a file name may hold, each stopped by SIGHUP as when its terminal closes, by
# SIGTERM, Ctrl-C and Ctrl-\, read by a program that stops reading, each
# given a folder that holds what it did not make or links in place of its own
# files, or one where a run is going on, under any umask. Nothing they started
# may outlive them, nothing is written through a link, and a run that cannot
# do its steps (a server out of reach, an engine ended by another) fails.
#   demos_test.sh SOURCE-DIR BUILD-DIR
set -u
SRC=$1
BUILD=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
export TMPDIR="$scratch/tmp"
mkdir -p "$TMPDIR"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
. "$SRC/tests/support/checks.sh"

# The processes whose configuration folder lies under $1.
started_in() {
  grep -lsz "^SYSTEMDRIVE=$1" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3 | grep -vx "$$" || true
}

# Waits up to 30 s for the processes started under $1 to go.
none_left() {
  for _ in $(seq 300); do
    [ -z "$(started_in "$1")" ] && return 0
    sleep 0.1
  done
  return 1
}

# Waits up to 2 minutes for the run $2 that writes to the log $1 to run
# until stopped.
until_running() {
  for _ in $(seq 1200); do
    grep -q "How to stop" "$1" && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# The programs of the build started under $1, sorted (a script's own
# waits come and go).
programs_in() {
  for pid in $(started_in "$1"); do
    case "$(cat "/proc/$pid/comm" 2>/dev/null)" in
      kvnsyncservice | torvosim | kvnpluginhost) echo "$pid" ;;
    esac
  done | sort
}

# Before the second run, links to the user's stand in place of the first
# run's files and folders; the rerun removes them and writes through none.
mkdir -p "$scratch/users/linked/folder"
echo "the user's" >"$scratch/users/linked/file"
for run in 1 2; do
  if [ "$run" = 2 ]; then
    for entry in registry sim-ready.json torvosim.log syncservice.log; do
      rm -rf "$scratch/demo-root/$entry"
      ln -s "$scratch/users/linked/file" "$scratch/demo-root/$entry"
    done
    for entry in drive tmp Scans; do
      rm -rf "$scratch/demo-root/$entry"
      ln -s "$scratch/users/linked/folder" "$scratch/demo-root/$entry"
    done
  fi
  out=$(timeout 240 sh "$SRC/scripts/run.sh" --once --build-dir "$BUILD" demo-root 2>&1)
  rc=$?
  expect "run.sh --once, run $run with the same ROOT" "$rc" "rc=$rc: $(echo "$out" | tail -5)"
  [ -d "$scratch/demo-root/Scans" ]
  expect "run.sh: a relative ROOT lies in the current folder (run $run)" $? "no $scratch/demo-root/Scans"
  case "$out" in *torvoctl*) false ;; *) true ;; esac
  expect "run.sh --once names no control command for the stopped server (run $run)" $? "$out"
  case "$out" in *"$scratch/demo-root"*) true ;; *) false ;; esac
  expect "run.sh says where the run's files are (run $run)" $? "$out"
  none_left "$scratch/demo-root"
  expect "run.sh --once leaves no process (run $run)" $? "left: $(started_in "$scratch/demo-root")"
done
[ "$(cat "$scratch/users/linked/file")" = "the user's" ] && [ -z "$(ls -A "$scratch/users/linked/folder")" ]
expect "run.sh writes nothing through links in place of an earlier run's files" $? \
  "file: $(cat "$scratch/users/linked/file"); folder: $(ls -A "$scratch/users/linked/folder" | tr '\n' ' ')"

# A ROOT named with what a file name may hold runs as any other; its name is
# never taken as shell code (the file $INJECTED would show it was).
mkdir -p "$scratch/names"
export INJECTED="$scratch/injected"
# shellcheck disable=SC2016  # the names hold $ as it is
for given in "it's here" "a'\$(touch \$INJECTED)'b" 'a "quoted" \back\slash `tick` $HOME' \
  "  spaces  " "-leading dash" -; do
  case "$given" in -*) dashes=(--) ;; *) dashes=() ;; esac
  out=$(cd "$scratch/names" && timeout 240 sh "$SRC/scripts/run.sh" --once --build-dir "$BUILD" "${dashes[@]}" "$given" 2>&1)
  rc=$?
  [ "$rc" = 0 ] && [ -f "$scratch/names/$given/Scans/Fresh scan.PDF" ]
  expect "run.sh --once in the ROOT ${given@Q}" $? "rc=$rc: $(echo "$out" | tail -3)"
  none_left "$scratch/names"
  expect "run.sh --once in the ROOT ${given@Q} leaves no process" $? "left: $(started_in "$scratch/names")"
done
[ ! -e "$INJECTED" ]
expect "run.sh takes no ROOT's name as shell code" $? "$INJECTED was made"

# A stop that comes just after a program was started ends it too (a signal
# then can reach the shell's copy of itself before the program runs, and be
# lost there); the window is short, so a few tries.
for try in 1 2 3 4 5; do
  # shellcheck disable=SC2016  # expanded by the inner shell
  timeout 20 sh -c 'set -eu; NAME=t; TOP=$3; . "$1"; demo_traps
    SYSTEMDRIVE="$2" sleep 600 &
    DEMO_PIDS=$!
    demo_stop' sh "$SRC/scripts/lib/demo.sh" "$scratch/stop/$try" "$SRC"
  rc=$?
  left=$(started_in "$scratch/stop/$try")
  [ "$rc" = 0 ] && [ -z "$left" ]
  expect "a stop just after the start ends what was started (try $try)" $? "rc=$rc, left: $left"
  for pid in $left; do kill "$pid"; done
done

# However the script ends, what it started stops with it, with the exit
# status of the signal: on SIGQUIT and SIGPIPE too, on an error (set -e),
# and also when the end comes between a program's start and the line that
# records its process.
# how it ends | the process recorded first | exit status
while read -r how recorded status; do
  dir="$scratch/ends/$how-$recorded"
  case "$how" in
    error) ending=false ;;
    *) ending="kill -$how \$\$" ;;
  esac
  if [ "$recorded" = recorded ]; then
    body="SYSTEMDRIVE=\"\$2\" sleep 600 & DEMO_PIDS=\$!; $ending; sleep 10"
  else
    body="SYSTEMDRIVE=\"\$2\" sleep 600 & $ending; DEMO_PIDS=\$!; sleep 10"
  fi
  timeout 60 sh -c "set -eu; NAME=t; TOP=\$3; . \"\$1\"; demo_traps; $body" \
    sh "$SRC/scripts/lib/demo.sh" "$dir" "$SRC" >/dev/null 2>&1
  rc=$?
  left=$(started_in "$dir")
  [ "$rc" = "$status" ] && [ -z "$left" ]
  expect "a script ended by $how ($recorded) stops what it started" $? "rc=$rc (want $status), left: $left"
  for pid in $left; do kill "$pid"; done
done <<'ENDS'
TERM recorded 143
TERM unrecorded 143
INT unrecorded 130
HUP unrecorded 129
QUIT recorded 131
QUIT unrecorded 131
PIPE recorded 141
PIPE unrecorded 141
error unrecorded 1
ENDS

# Read by a program that stops reading early (head, a pager quit) once the
# engine runs: the run ends and stops everything.
(
  timeout 240 sh "$SRC/scripts/run.sh" --once --build-dir "$BUILD" pipe-root 2>&1
  echo "$?" >"$scratch/pipe.rc"
) | head -n 5 >/dev/null
none_left "$scratch/pipe-root"
expect "run.sh read by head leaves no process" $? "rc=$(cat "$scratch/pipe.rc"), left: $(started_in "$scratch/pipe-root")"

# Without a ROOT: a folder under $TMPDIR, and the script says so.
out=$(timeout 240 sh "$SRC/scripts/run.sh" --once --build-dir "$BUILD" 2>&1)
made=$(ls -d "$TMPDIR"/kvn-run-demo.* 2>/dev/null | head -1)
[ -n "$made" ] && case "$out" in *"$made"*rm\ -rf*) true ;; *) false ;; esac
expect "run.sh without ROOT says which folder it left" $? "folder '$made', output: $(echo "$out" | tail -3)"

# Left running, it ends at once on a signal, and stops the simulator and
# the engine with it: SIGHUP (the terminal closed), Ctrl-C and Ctrl-\ (to
# the terminal's foreground group), or any of them to the script alone.
# signal | sent to | exit status
while read -r signal to status; do
  root="$scratch/sig-$signal-$to"
  set -m
  sh "$SRC/scripts/run.sh" --build-dir "$BUILD" "$root" >"$root.log" 2>&1 &
  demo=$!
  set +m
  for _ in $(seq 1200); do
    grep -q "How to stop" "$root.log" && break
    kill -0 "$demo" 2>/dev/null || break
    sleep 0.1
  done
  grep -q "How to stop" "$root.log"
  expect "run.sh runs until stopped (SIG$signal to the $to)" $? "$(tail -5 "$root.log")"
  if [ "$to" = group ]; then kill -"$signal" -- -"$demo"; else kill -"$signal" "$demo"; fi
  wait "$demo"
  rc=$?
  [ "$rc" = "$status" ]
  expect "SIG$signal to the $to ends run.sh with exit status $status" $? "rc=$rc: $(tail -3 "$root.log")"
  none_left "$root"
  expect "SIG$signal to the $to of run.sh stops the simulator and the engine" $? "left: $(started_in "$root")"
done <<'SIGNALS'
HUP script 129
INT group 130
QUIT group 131
QUIT script 131
TERM script 143
SIGNALS

# The engine, or the simulator, ended by someone else while the run waits:
# the run says so, fails, and stops the other.
for ended in kvnsyncservice:KILL kvnsyncservice:TERM torvosim:KILL; do
  program=${ended%:*}
  signal=${ended#*:}
  root="$scratch/ended-$program-$signal"
  sh "$SRC/scripts/run.sh" --build-dir "$BUILD" "$root" >"$root.log" 2>&1 &
  demo=$!
  until_running "$root.log" "$demo"
  engine=""
  for pid in $(started_in "$root"); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$program" ] && engine=$pid
  done
  [ -n "$engine" ] && kill -"$signal" "$engine"
  for _ in $(seq 300); do
    kill -0 "$demo" 2>/dev/null || break
    sleep 0.1
  done
  # Still waiting after 30 s: it did not notice.
  kill -0 "$demo" 2>/dev/null && kill -TERM "$demo"
  wait "$demo"
  rc=$?
  what="the engine"
  [ "$program" = kvnsyncservice ] || what="the simulator"
  [ -n "$engine" ] && [ "$rc" = 1 ] && grep -q "$what ended" "$root.log"
  expect "run.sh whose $program got SIG$signal from another says so and fails" $? \
    "$program ${engine:-not found}, rc=$rc: $(tail -3 "$root.log")"
  none_left "$root"
  expect "run.sh whose $program got SIG$signal stops the rest" $? "left: $(started_in "$root")"
done

# A server that cannot be asked whether a job is gone fails the step, saying
# so (a build whose control command cannot reach the server for the list of
# jobs).
mkdir -p "$scratch/unreachable/bin"
for tool in torvosim kvndirlinkmap kvnsyncservice; do
  ln -s "$BUILD/bin/$tool" "$scratch/unreachable/bin/$tool"
done
cat >"$scratch/unreachable/bin/torvoctl" <<CTL
#!/bin/sh
[ "\$1" != jobs ] || { echo "torvoctl: connect to 127.0.0.1: Connection refused" >&2; exit 1; }
exec "$BUILD/bin/torvoctl" "\$@"
CTL
chmod +x "$scratch/unreachable/bin/torvoctl"
out=$(timeout 240 sh "$SRC/scripts/run.sh" --once --build-dir "$scratch/unreachable" unreachable-root 2>&1)
rc=$?
[ "$rc" = 1 ] && case "$out" in *"Demo finished"*) false ;; *"cannot be reached"*) true ;; *) false ;; esac
expect "run.sh fails the step whose server cannot be reached" $? "rc=$rc: $(echo "$out" | tail -3)"
none_left "$scratch/unreachable-root"
expect "run.sh whose server cannot be reached leaves no process" $? "left: $(started_in "$scratch/unreachable-root")"

# One run per folder: a second run in a folder where one is going on, of
# either demonstration, is refused, naming the running one's process, and
# leaves the folder and the first run as they were.
sh "$SRC/scripts/run.sh" --build-dir "$BUILD" busy-root >"$scratch/busy.log" 2>&1 &
first=$!
for _ in $(seq 1200); do
  grep -q "How to stop" "$scratch/busy.log" && break
  kill -0 "$first" 2>/dev/null || break
  sleep 0.1
done
before=$(cd "$scratch/busy-root" && find . | sort)
first_started=$(programs_in "$scratch/busy-root")
for second in "run.sh --once" "run-plugin-demo.sh --scan"; do
  # shellcheck disable=SC2086  # the script and its option
  out=$(timeout 240 sh "$SRC/scripts/"$second --build-dir "$BUILD" busy-root 2>&1)
  rc=$?
  gone=$(comm -23 <(echo "$before") <(cd "$scratch/busy-root" && find . | sort))
  [ "$rc" = 1 ] && case "$out" in *"going on"*"$first"*) true ;; *) false ;; esac
  expect "${second% *} in a folder where a run is going on is refused, naming it" $? "rc=$rc: $out"
  [ -z "$gone" ] && [ "$(programs_in "$scratch/busy-root")" = "$first_started" ]
  expect "${second% *} refused leaves the running run's files and processes" $? \
    "gone: $gone; processes before: $first_started, now: $(programs_in "$scratch/busy-root")"
done
kill -TERM "$first"
wait "$first"
none_left "$scratch/busy-root"

# Two runs started together in one folder: one runs, or both one after the
# other; neither fails half way.
timeout 240 sh "$SRC/scripts/run.sh" --once --build-dir "$BUILD" both-root >"$scratch/both.1" 2>&1 &
both1=$!
timeout 240 sh "$SRC/scripts/run.sh" --once --build-dir "$BUILD" both-root >"$scratch/both.2" 2>&1 &
both2=$!
wait "$both1"
rc1=$?
wait "$both2"
rc2=$?
ok=1
for i in 1 2; do
  rc=$rc1
  [ "$i" = 1 ] || rc=$rc2
  if [ "$rc" != 0 ] && ! { [ "$rc" = 1 ] && grep -q "going on" "$scratch/both.$i"; }; then ok=0; fi
done
[ "$ok" = 1 ] && { [ "$rc1" = 0 ] || [ "$rc2" = 0 ]; }
expect "two runs started together in one folder: one runs, the other is refused" $? \
  "rc $rc1: $(tail -2 "$scratch/both.1"); rc $rc2: $(tail -2 "$scratch/both.2")"
none_left "$scratch/both-root"

# What a run makes is the user's alone, whatever the umask, also in a folder
# that others could write.
mkdir -m 777 "$scratch/open-root"
out=$(umask 000 && timeout 240 sh "$SRC/scripts/run.sh" --once --build-dir "$BUILD" open-root 2>&1)
rc=$?
open=$(find "$scratch/open-root" -perm /022 ! -type l)
[ "$rc" = 0 ] && [ -z "$open" ]
expect "run.sh under umask 000 makes nothing others may write" $? "rc=$rc, writable by others: $open"

# A folder name that is not UTF-8, or holds a control character (which the
# folder engine's mapping cannot hold), is refused before anything starts or
# is made.
for given in $'caf\xe9' $'line\nbreak\n' $'tab\there' $'escape\e' $'next\xc2\x85line' $'del\x7f'; do
  rm -rf "$scratch/badname"
  mkdir -p "$scratch/badname"
  out=$(cd "$scratch/badname" && timeout 240 sh "$SRC/scripts/run.sh" --once --build-dir "$BUILD" "$given" 2>&1)
  rc=$?
  [ "$rc" = 1 ] && [ -z "$(ls -A "$scratch/badname")" ] &&
    case "$out" in *"UTF-8 text without control characters"*) true ;; *) false ;; esac
  expect "run.sh refuses the ROOT ${given@Q} before starting anything" $? \
    "rc=$rc, made: $(ls -A "$scratch/badname"): $(echo "$out" | tail -2)"
done

# Root takes no folder of another user's for a run's.
if [ "$(id -u)" = 0 ]; then
  mkdir -p "$scratch/theirs"
  chown nobody "$scratch/theirs"
  out=$(timeout 240 sh "$SRC/scripts/run.sh" --once --build-dir "$BUILD" theirs 2>&1)
  rc=$?
  [ "$rc" = 1 ] && [ -z "$(ls -A "$scratch/theirs")" ]
  expect "run.sh as root refuses another user's folder" $? "rc=$rc: $(echo "$out" | tail -2)"
fi

# A folder that holds what no run of a demonstration made is refused, saying
# what, and left as it was: the user's files, the demonstrations' names in a
# folder no run marked as its own, and a mark that is a link to a file of the
# user's (which keeps its bytes).
# name | script | its options | entries in the folder, by commas: a file, or
# NAME@ a symbolic and NAME= a hard link to the user's file | ROOT (in the
# folder) | named
while IFS='|' read -r name script options files root named; do
  [ -n "$name" ] || continue
  folder="$scratch/users/$name"
  own="$scratch/users/$name.own"
  mkdir -p "$folder"
  printf "the user's \0bytes\n" >"$own"
  cp "$own" "$own.before"
  IFS=, read -ra entries <<<"$files"
  for entry in "${entries[@]}"; do
    path="$folder/${entry%[@=]}"
    mkdir -p "$(dirname "$path")"
    case "$entry" in
      *@) ln -s "$own" "$path" ;;
      *=) ln "$own" "$path" ;;
      *) echo "the user's" >"$path" ;;
    esac
  done
  before=$(cd "$folder" && find . | sort)
  # shellcheck disable=SC2086
  out=$(cd "$folder" && timeout 240 sh "$SRC/scripts/$script" $options --build-dir "$BUILD" $root 2>&1)
  rc=$?
  [ "$rc" = 1 ]
  expect "$name: refused" $? "rc=$rc: $(echo "$out" | tail -3)"
  case "$out" in *"$named"*) true ;; *) false ;; esac
  expect "$name: says what the folder holds" $? "$out"
  [ "$(cd "$folder" && find . | sort)" = "$before" ] && cmp -s "$own" "$own.before"
  expect "$name: the folder and the user's file are left as they were" $? \
    "$(cd "$folder" && find . | sort | tr '\n' ' '); $(od -c "$own" | head -2)"
  none_left "$folder"
done <<'EOF'
run.sh in a folder holding the user's Scans|run.sh|--once|Scans/mydoc.txt|.|Scans
run.sh in a home folder|run.sh|--once|notes.txt,Scans/mydoc.txt,.profile|.|notes.txt
run.sh in an earlier run's folder the user added to|run.sh|--once|run/.kvn-demo-folder,run/drive/x,run/letter.odt|run|letter.odt
run.sh in an earlier run folder holding a user file "drive tmp"|run.sh|--once|.kvn-demo-folder,drive/x,drive tmp|.|drive tmp
run.sh naming each of the demonstrations' entries in an unmarked folder|run.sh|--once|Scans,tmp,torvosim.log|.|Scans, tmp, torvosim.log
run.sh with the mark a link to a file of the user|run.sh|--once|.kvn-demo-folder@|.|.kvn-demo-folder
run.sh with the mark and logs links to a file of the user|run.sh|--once|.kvn-demo-folder@,torvosim.log@,sim-ready.json@|.|.kvn-demo-folder
run.sh with the mark a hard link to a file of the user|run.sh|--once|.kvn-demo-folder=|.|.kvn-demo-folder
run-plugin-demo.sh in a folder holding the user's images|run-plugin-demo.sh|--scan|images/photo.png|.|images
run-plugin-demo.sh with the mark a link to a file of the user|run-plugin-demo.sh|--scan|.kvn-demo-folder@,images@|.|.kvn-demo-folder
EOF

# A signal while a run replaces its folder's mark (here: as the old mark is
# removed or the new one renamed over it) leaves the folder a run's own: the
# next run takes it.
realbin="$scratch/markstubs"
mkdir -p "$realbin"
for tool in rm mv; do
  cat >"$realbin/$tool" <<EOF
#!/bin/sh
for last; do :; done
case "\$last" in */.kvn-demo-folder) kill -HUP "\$PPID" ;; esac
exec $(command -v "$tool") "\$@"
EOF
  chmod +x "$realbin/$tool"
done
timeout 240 sh "$SRC/scripts/run.sh" --once --build-dir "$BUILD" mark-root >/dev/null 2>&1
out=$(PATH="$realbin:$PATH" timeout 240 sh "$SRC/scripts/run.sh" --once --build-dir "$BUILD" mark-root 2>&1)
rc=$?
out2=$(timeout 240 sh "$SRC/scripts/run.sh" --once --build-dir "$BUILD" mark-root 2>&1)
rc2=$?
[ "$rc" = 129 ] && [ "$rc2" = 0 ]
expect "run.sh ended by SIGHUP as it replaces the folder's mark leaves the folder usable" $? \
  "rc=$rc then rc=$rc2: $(echo "$out2" | tail -2)"
none_left "$scratch/mark-root"

# Killed outright (SIGKILL, which no trap sees), a run leaves nothing running:
# the engine and the simulator end with the script, and the next run takes
# the folder. A refusal names the processes that hold the folder and how to
# end them, never a script that has ended.
root="$scratch/orphan-root"
sh "$SRC/scripts/run.sh" --build-dir "$BUILD" "$root" >"$root.log" 2>&1 &
demo=$!
until_running "$root.log" "$demo"
kill -KILL "$demo"
wait "$demo"
none_left "$root"
expect "run.sh killed by SIGKILL leaves no process" $? \
  "left: $(ps -o pid=,args= -p "$(started_in "$root" | paste -sd, -)" 2>/dev/null)"
for pid in $(started_in "$root"); do kill -KILL "$pid"; done
out=$(timeout 240 sh "$SRC/scripts/run.sh" --once --build-dir "$BUILD" orphan-root 2>&1)
rc=$?
expect "run.sh takes the folder of a run killed by SIGKILL" "$rc" "rc=$rc: $(echo "$out" | tail -2)"
# The holder takes the folder once the run before has let it go, and says so.
rm -f "$scratch/orphan-held"
flock -w 120 "$root" sh -c ': >"$0"; exec sleep 600' "$scratch/orphan-held" &
holder=$!
for _ in $(seq 1200); do
  [ -e "$scratch/orphan-held" ] && break
  kill -0 "$holder" 2>/dev/null || break
  sleep 0.1
done
out=$(timeout 240 sh "$SRC/scripts/run.sh" --once --build-dir "$BUILD" orphan-root 2>&1)
rc=$?
[ "$rc" = 1 ] && case "$out" in *"going on"*"$holder"*"kill"*"$holder"*) true ;; *) false ;; esac
expect "run.sh refused by a folder another process holds names that process and how to end it" $? "rc=$rc: $out"
pkill -P "$holder" 2>/dev/null
kill "$holder"
wait "$holder"

# A run never deletes what another run holds or marked: with a run going on
# in a folder inside this run's folder (its own entry "images"), a run on
# the outer folder is refused and leaves the inner run and its files as they
# were; and so is a run on a folder inside the running one's.
timeout 240 sh "$SRC/scripts/run.sh" --once --build-dir "$BUILD" nest-root >/dev/null 2>&1
inner="$scratch/nest-root/images"
sh "$SRC/scripts/run.sh" --build-dir "$BUILD" "$inner" >"$scratch/nest.log" 2>&1 &
demo=$!
until_running "$scratch/nest.log" "$demo"
before=$(cd "$inner" && find . ! -path './drive/*' ! -path './tmp/*' | sort)
running=$(programs_in "$inner")
# ROOT (in the scratch folder) | the refusal holds
while IFS='|' read -r given says; do
  out=$(timeout 240 sh "$SRC/scripts/run.sh" --once --build-dir "$BUILD" "$given" 2>&1)
  rc=$?
  after=$(cd "$inner" && find . ! -path './drive/*' ! -path './tmp/*' | sort)
  [ "$rc" = 1 ] && case "$out" in *"$says"*) true ;; *) false ;; esac && [ "$after" = "$before" ] &&
    [ "$(programs_in "$inner")" = "$running" ] && kill -0 "$demo"
  expect "run.sh in $given while a run goes on in nest-root/images is refused, touching nothing" $? \
    "rc=$rc: $(echo "$out" | tail -2); changed: $(comm -3 <(echo "$before") <(echo "$after") | head -5 | tr '\n\t' '  ');" \
    "programs before: $running, now: $(programs_in "$inner")"
done <<'EOF'
nest-root|the folder of another run
nest-root/images/Scans/deeper|where a run of the demonstration is going on
EOF
kill -TERM "$demo"
wait "$demo"
none_left "$scratch/nest-root"

# A relative TMPDIR is taken against the folder the script was started
# from, once: the run's one folder lies there, whole, and the script names it.
mkdir -p "$scratch/relcwd/rel"
out=$(cd "$scratch/relcwd" && TMPDIR=rel timeout 240 sh "$SRC/scripts/run.sh" --once --build-dir "$BUILD" 2>&1)
rc=$?
made=$(ls -d "$scratch/relcwd/rel"/kvn-run-demo.* 2>/dev/null)
[ "$rc" = 0 ] && [ "$(echo "$made" | wc -l)" = 1 ] && [ -f "$made/Scans/Fresh scan.PDF" ] &&
  [ -f "$made/.kvn-demo-folder" ] && [ ! -e "$SRC/rel" ] && case "$out" in *"rm -rf '$made'"*) true ;; *) false ;; esac
expect "run.sh with a relative TMPDIR makes one folder there and names it" $? \
  "rc=$rc, made: $made; $(echo "$out" | tail -2)"

# The run's folder, or TMPDIR, reached through a link of the user's.
mkdir -p "$scratch/real/tmp"
ln -s real "$scratch/linked"
# how | TMPDIR | ROOT
while IFS='|' read -r how tmp given; do
  out=$(TMPDIR=$tmp timeout 240 sh "$SRC/scripts/run.sh" --once --build-dir "$BUILD" $given 2>&1)
  rc=$?
  expect "run.sh --once with $how reached through a link" "$rc" "rc=$rc: $(echo "$out" | tail -3)"
done <<EOF
ROOT|$TMPDIR|linked/root
TMPDIR|$scratch/linked/tmp|
EOF

# On a full disk (the run's folder on a small file system of its own, filled
# up first), the run fails at once, naming the cause.
# shellcheck disable=SC2016 # expanded by the inner shell
full_disk='mount -t tmpfs -o size=64k none "$1" || exit 97
mkdir "$1/root"
cat /dev/zero >"$1/filler" 2>/dev/null
shift
"$@"'
mkdir -p "$scratch/full"
if ! unshare --user --map-root-user --mount true 2>/dev/null; then
  echo "skip a full disk: no user and mount namespaces here"
else
  out=$(timeout 240 unshare --user --map-root-user --mount sh -c "$full_disk" sh "$scratch/full" \
    sh "$SRC/scripts/run.sh" --once --build-dir "$BUILD" "$scratch/full/root" 2>&1)
  rc=$?
  [ "$rc" = 1 ] && case "$out" in *"I/O error"* | *"timed out"*) false ;; *"no space left"*) true ;; *) false ;; esac
  expect "run.sh on a full disk fails, naming the cause" $? "rc=$rc: $(echo "$out" | tail -3)"
fi

# The plug-in demo, unattended, twice with the same ROOT.
for run in 1 2; do
  out=$(timeout 240 sh "$SRC/scripts/run-plugin-demo.sh" --scan --build-dir "$BUILD" plugin-root 2>&1)
  rc=$?
  expect "run-plugin-demo.sh --scan, run $run with the same ROOT" "$rc" "rc=$rc: $(echo "$out" | tail -8)"
  grep -q '"count": 2' "$scratch/plugin-root/images/summary.json" 2>/dev/null
  expect "run-plugin-demo.sh: the scan's two images came back (run $run)" $? \
    "$(cat "$scratch/plugin-root/images/summary.json" 2>/dev/null)"
  none_left "$scratch/plugin-root"
  expect "run-plugin-demo.sh leaves no process (run $run)" $? "left: $(started_in "$scratch/plugin-root")"
done

# The plug-in demo with its panel open ends at once, and everything it
# started with it, on SIGTERM or SIGHUP to the script, as on Ctrl-C or Ctrl-\
# (SIGINT, SIGQUIT to the terminal's foreground group).
# signal | sent to | exit status
while read -r signal to status; do
  root="$scratch/panel-$signal"
  [ "$to" = group ] && set -m
  sh "$SRC/scripts/run-plugin-demo.sh" --build-dir "$BUILD" "$root" </dev/null >"$root.log" 2>&1 &
  demo=$!
  set +m
  host=""
  for _ in $(seq 600); do
    for pid in $(started_in "$root"); do
      [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = kvnpluginhost ] && host=$pid
    done
    [ -n "$host" ] && break
    kill -0 "$demo" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$host" ]
  expect "run-plugin-demo.sh opens the host (SIG$signal row)" $? "$(tail -5 "$root.log")"
  if [ "$to" = group ]; then kill -"$signal" -- -"$demo"; else kill -"$signal" "$demo"; fi
  # A loaded machine may take a while over the host's clean-up.
  for _ in $(seq 600); do
    kill -0 "$demo" 2>/dev/null || break
    sleep 0.1
  done
  ! kill -0 "$demo" 2>/dev/null
  expect "SIG$signal to run-plugin-demo.sh ends it within 60 s" $? "it still runs: $(tail -3 "$root.log")"
  left=$(started_in "$root")
  [ -z "$left" ]
  expect "SIG$signal to run-plugin-demo.sh stops the simulator and the host with it" $? "left: $left"
  # Whatever this run left goes now, so that the script ends too.
  for pid in $left; do kill "$pid" 2>/dev/null; done
  wait "$demo"
  rc=$?
  [ "$rc" = "$status" ]
  expect "SIG$signal to run-plugin-demo.sh ends it with exit status $status" $? "rc=$rc: $(tail -3 "$root.log")"
  none_left "$root"
done <<'EOF'
TERM script 143
HUP script 129
INT group 130
QUIT group 131
EOF

expect_summary

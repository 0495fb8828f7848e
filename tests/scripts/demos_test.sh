#!/bin/bash
# The demonstrations as a newcomer runs them: each twice with the same ROOT
# (given relative to the current folder), with ROOTs named with any character
# a file name may hold, each stopped by SIGHUP as when its terminal closes, by
# SIGTERM and by Ctrl-C, and each given a folder that holds what it did not
# make or links in place of its own files. Nothing they started may outlive
# them, and nothing is written through a link.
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
  "  spaces  " "-leading dash" $'line\nbreak\n'; do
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
  timeout 20 sh -c 'set -eu; NAME=t; . "$1"; demo_traps
    SYSTEMDRIVE="$2" sleep 600 &
    DEMO_PIDS=$!
    demo_stop' sh "$SRC/scripts/lib/demo.sh" "$scratch/stop/$try"
  rc=$?
  left=$(started_in "$scratch/stop/$try")
  [ "$rc" = 0 ] && [ -z "$left" ]
  expect "a stop just after the start ends what was started (try $try)" $? "rc=$rc, left: $left"
  for pid in $left; do kill "$pid"; done
done

# Without a ROOT: a folder under $TMPDIR, and the script says so.
out=$(timeout 240 sh "$SRC/scripts/run.sh" --once --build-dir "$BUILD" 2>&1)
made=$(ls -d "$TMPDIR"/kvn-run-demo.* 2>/dev/null | head -1)
[ -n "$made" ] && case "$out" in *"$made"*rm\ -rf*) true ;; *) false ;; esac
expect "run.sh without ROOT says which folder it left" $? "folder '$made', output: $(echo "$out" | tail -3)"

# SIGHUP (the terminal closed) stops the simulator and the engine too.
sh "$SRC/scripts/run.sh" --build-dir "$BUILD" hup-root >"$scratch/hup.log" 2>&1 &
demo=$!
for _ in $(seq 1200); do
  grep -q "How to stop" "$scratch/hup.log" && break
  kill -0 "$demo" 2>/dev/null || break
  sleep 0.1
done
grep -q "How to stop" "$scratch/hup.log"
expect "run.sh runs until stopped" $? "$(tail -5 "$scratch/hup.log")"
kill -HUP "$demo"
wait "$demo"
none_left "$scratch/hup-root"
expect "SIGHUP to run.sh stops the simulator and the engine" $? "left: $(started_in "$scratch/hup-root")"

# Ctrl-C (SIGINT to the terminal's foreground group) stops everything, and the
# run ends as an interrupted one.
set -m
sh "$SRC/scripts/run.sh" --build-dir "$BUILD" int-root >"$scratch/int.log" 2>&1 &
demo=$!
set +m
for _ in $(seq 1200); do
  grep -q "How to stop" "$scratch/int.log" && break
  kill -0 "$demo" 2>/dev/null || break
  sleep 0.1
done
kill -INT -- -"$demo"
wait "$demo"
rc=$?
[ "$rc" = 130 ]
expect "Ctrl-C ends run.sh with exit status 130" $? "rc=$rc: $(tail -3 "$scratch/int.log")"
none_left "$scratch/int-root"
expect "Ctrl-C to run.sh stops the simulator and the engine" $? "left: $(started_in "$scratch/int-root")"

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
run.sh with the mark a link to a file of the user|run.sh|--once|.kvn-demo-folder@|.|.kvn-demo-folder
run.sh with the mark and logs links to a file of the user|run.sh|--once|.kvn-demo-folder@,torvosim.log@,sim-ready.json@|.|.kvn-demo-folder
run.sh with the mark a hard link to a file of the user|run.sh|--once|.kvn-demo-folder=|.|.kvn-demo-folder
run-plugin-demo.sh in a folder holding the user's images|run-plugin-demo.sh|--scan|images/photo.png|.|images
run-plugin-demo.sh with the mark a link to a file of the user|run-plugin-demo.sh|--scan|.kvn-demo-folder@,images@|.|.kvn-demo-folder
EOF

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
# started with it, on SIGTERM or SIGHUP to the script, as on Ctrl-C (SIGINT to
# the terminal's foreground group).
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
  for _ in $(seq 100); do
    kill -0 "$demo" 2>/dev/null || break
    sleep 0.1
  done
  ! kill -0 "$demo" 2>/dev/null
  expect "SIG$signal to run-plugin-demo.sh ends it within 10 s" $? "it still runs: $(tail -3 "$root.log")"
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
EOF

expect_summary

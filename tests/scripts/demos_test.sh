#!/bin/bash
# The demonstrations as a newcomer runs them: each twice with the same ROOT
# (given relative to the current folder), and the main job stopped by SIGHUP
# as when its terminal closes. Nothing they started may outlive them.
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

for run in 1 2; do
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

expect_summary

#!/bin/bash
# A stop signal that a program finds ignored at its start stays ignored, as a
# shell leaves SIGINT ignored for a program it starts in the background: sent
# to the running program, it is neither handled nor held back to be taken
# later, and another stop signal (SIGHUP as SIGINT and SIGTERM) still ends it
# as usual, with status 0 and without what it made for its work. Needs a
# display for the main application's stand-in (ctest runs under xvfb-run).
#   ignoredsignals_test.sh BIN-DIR LIB-DIR SCENARIO
set -u
BIN=$1
LIB=$2
SCENARIO=$3
scratch=$(mktemp -d)
pid=""
# A program still running when the test ends goes with its folders.
trap '[ -z "$pid" ] || kill -KILL "$pid" 2>/dev/null; rm -rf "$scratch"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
. "$(dirname "$0")/../support/checks.sh"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"

# Whether the signal is in a signal set of /proc/PID/status (SigIgn, SigBlk:
# the main thread's, to which the kernel gives a signal sent to the process).
in_set() { # PID FIELD SIGNAL
  local set
  set=$(awk -v field="$2:" '$1 == field { print $2 }' "/proc/$1/status" 2>/dev/null)
  [ -n "$set" ] && (((16#$set >> ($(kill -l "$3") - 1)) & 1))
}

# Until the condition holds (30 s at most), or the program has ended.
wait_until() { # COMMAND...
  for _ in $(seq 300); do
    "$@" && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# Until the program has ended (30 s at most); sets rc (none: still running,
# then killed).
wait_ended() {
  for _ in $(seq 300); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null
    wait "$pid"
    rc=none
  else
    wait "$pid"
    rc=$?
  fi
  pid=""
}

ready_file() { [ -e "$folder/ready" ]; }
engine_runs() { grep -q "folder engine of .* runs" "$folder/output"; }
reported_start() { grep -q "^started" "$folder/report" 2>/dev/null; }

# The program, the signal it finds ignored, the other stop signal it takes,
# how it says it is ready, what it made that goes when it stops (none:
# nothing), and its arguments.
while IFS='|' read -r program ignored other ready made arguments; do
  [ -n "$program" ] || continue
  name="$program started with SIG$ignored ignored"
  folder="$scratch/$program-$ignored"
  mkdir -p "$folder/drive"
  arguments=${arguments//FOLDER/$folder}
  arguments=${arguments//LIB/$LIB}
  arguments=${arguments//SCENARIO/$SCENARIO}
  made=${made//FOLDER/$folder}
  # The other stop signals as an interactive shell would leave them.
  dispositions=()
  for signal in HUP INT TERM; do
    if [ "$signal" = "$ignored" ]; then
      dispositions+=("--ignore-signal=$signal")
    else
      dispositions+=("--default-signal=$signal")
    fi
  done
  # shellcheck disable=SC2086 # one argument a word
  SYSTEMDRIVE="$folder/drive" KVN_REGISTRY_FILE="$folder/registry" HOME="$folder" \
    env "${dispositions[@]}" "$BIN/$program" $arguments >"$folder/output" 2>&1 &
  pid=$!
  wait_until "$ready"
  expect "$name: it starts" $? "$(tail -3 "$folder/output")"

  kill -"$ignored" "$pid" 2>/dev/null
  in_set "$pid" SigIgn "$ignored"
  expect "$name: SIG$ignored stays ignored" $? "$(tail -3 "$folder/output")"
  ! in_set "$pid" SigBlk "$ignored"
  expect "$name: SIG$ignored is not held back to be taken" $? "$(grep '^Sig' "/proc/$pid/status" 2>/dev/null || echo 'it has ended')"

  if [ "$made" != none ]; then
    [ -e "$made" ]
    expect "$name: ${made##*/} is there while it runs" $? "$(ls "$folder")"
  fi
  kill -"$other" "$pid" 2>/dev/null
  wait_ended
  [ "$rc" = 0 ]
  expect "$name: SIG$other ends it as usual" $? "rc=$rc: $(tail -3 "$folder/output")"
  if [ "$made" != none ]; then
    [ ! -e "$made" ]
    expect "$name: SIG$other leaves no ${made##*/}" $? "$(ls "$folder")"
  fi
done <<'LIST'
kvnsyncservice|INT|TERM|engine_runs|none|--library LIB/libDirlink.so
kvnsyncservice|TERM|HUP|engine_runs|none|--library LIB/libDirlink.so
kvnsyncservice|HUP|INT|engine_runs|none|--library LIB/libDirlink.so
kvnwiaservice|INT|TERM|ready_file|FOLDER/socket|--socket FOLDER/socket --log FOLDER/trace --ready-file FOLDER/ready
kvnwiaservice|TERM|HUP|ready_file|FOLDER/socket|--socket FOLDER/socket --log FOLDER/trace --ready-file FOLDER/ready
kvnwiaservice|HUP|INT|ready_file|FOLDER/socket|--socket FOLDER/socket --log FOLDER/trace --ready-file FOLDER/ready
torvosim|INT|TERM|ready_file|none|--scenario SCENARIO --port 0 --discovery-port 0 --no-discovery --ready-file FOLDER/ready
torvosim|TERM|HUP|ready_file|none|--scenario SCENARIO --port 0 --discovery-port 0 --no-discovery --ready-file FOLDER/ready
torvosim|HUP|INT|ready_file|none|--scenario SCENARIO --port 0 --discovery-port 0 --no-discovery --ready-file FOLDER/ready
KavennaApp|TERM|HUP|reported_start|none|--report FOLDER/report
KavennaApp|HUP|INT|reported_start|none|--report FOLDER/report
LIST
expect_summary

# Shared by the demonstration scripts (run-demo.sh, run-plugin-demo.sh);
# sourced, not run. The caller sets NAME (for messages) and TOP (the source
# tree) and calls, in this order:
#   demo_root ROOT      the run's folder: ROOT as given (relative to the
#                       folder the script was started from) or a new one
#                       under $TMPDIR (/tmp); leaves ROOT absolute and
#                       emptied of what an earlier run made. A folder that
#                       holds anything else is refused (exit status 1).
#   demo_traps          stops what the run started on exit, Ctrl-C (exit
#                       status 130), SIGTERM (143) and SIGHUP (a closed
#                       terminal, 129)
#   demo_start_sim SCENARIO
#                       starts the simulator on free ports; sets SIM_PID,
#                       API_PORT, CONTROL_PORT and exports VELKORA_PORT and
#                       TORVOSIM_CONTROL_PORT
#   demo_stop           stops everything started (also done on exit)
# and, to find the programs:
#   demo_bin PROGRAM    sets BIN to BUILD_DIR/bin when BUILD_DIR is given,
#                       else to the bin folder of build/ or build-test/ that
#                       holds PROGRAM (build/bin when neither does)

SIM_PID=""
DEMO_PIDS=""
DEMO_MADE_ROOT=0
# A run's folder holds this file, which tells a later run that the folder is
# the demonstrations' own, and only what the demonstrations make in it.
DEMO_MARK=.kvn-demo-folder
DEMO_ENTRIES="drive tmp registry Scans images sim-ready.json torvosim.log syncservice.log"

# Succeeds when $1 names one of the demonstrations' own entries (compared
# whole: a user's "drive tmp" is not "drive" and "tmp").
demo_is_entry() {
  for ours in $DEMO_ENTRIES; do
    [ "$1" = "$ours" ] && return 0
  done
  return 1
}

# Fails, saying why, unless ROOT is empty or an earlier run's own. The mark is
# a regular file of the folder's own: a link there, symbolic or hard (to a
# file of the user's, say), is no run's.
demo_check_root() {
  others=""
  ours=""
  marked=0
  for entry in "$ROOT"/* "$ROOT"/.[!.]* "$ROOT"/..?*; do
    [ -e "$entry" ] || [ -L "$entry" ] || continue
    base=${entry##*/}
    if [ "$base" = "$DEMO_MARK" ] && [ -n "$(find "$entry" -prune -type f -links 1)" ]; then
      marked=1
    elif demo_is_entry "$base"; then
      ours="${ours:+$ours, }$base"
    else
      others="${others:+$others, }$base"
    fi
  done
  if [ -n "$others" ]; then
    printf '%s\n' "$NAME: $ROOT holds what no run of the demonstration made ($(printf '%.200s' "$others"));" \
      "a run empties its folder, so give a new or empty folder, or one an earlier run used" >&2
    return 1
  fi
  if [ -n "$ours" ] && [ "$marked" = 0 ]; then
    printf '%s\n' "$NAME: $ROOT holds $ours, which no run of the demonstration marked as its own;" \
      "a run empties its folder, so give a new or empty folder, or one an earlier run used" >&2
    return 1
  fi
}

demo_root() {
  if [ -z "$1" ]; then
    ROOT=$(mktemp -d "${TMPDIR:-/tmp}/kvn-$NAME.XXXXXX")
    DEMO_MADE_ROOT=1
  else
    mkdir -p -- "$1"
    # Taken in the current folder, whatever CDPATH says; the dot keeps a
    # trailing line break of the name, which $(...) would strip.
    ROOT=$(CDPATH="" cd -- "$1" && pwd && echo .)
    ROOT=${ROOT%??}
  fi
  demo_check_root || exit 1
  # Made anew, never written through what stands there.
  rm -f -- "$ROOT/$DEMO_MARK"
  (
    set -C
    echo "This folder holds the files of a run of the demonstration; the next run with it empties it." \
      >"$ROOT/$DEMO_MARK"
  )
  # A run starts afresh: what an earlier run left there (its ready file above
  # all, which names ports nobody listens on any more) goes first, and with
  # it any link in its place, which nothing below then writes through.
  for entry in $DEMO_ENTRIES; do
    rm -rf -- "${ROOT:?}/$entry"
  done
  mkdir -p -- "$ROOT/drive" "$ROOT/tmp"
}

demo_stop() {
  for pid in $DEMO_PIDS $SIM_PID; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  # A signal that comes just after a program was started can reach the
  # shell's copy of itself before the program runs, and be lost: SIGTERM goes
  # again each second, and after 30 s SIGKILL, so that a stop never waits for
  # ever.
  for pid in $DEMO_PIDS $SIM_PID; do
    i=0
    while kill -0 "$pid" 2>/dev/null; do
      i=$((i + 1))
      if [ $i -ge 300 ]; then
        kill -KILL "$pid" 2>/dev/null || true
        break
      fi
      [ $((i % 10)) != 0 ] || kill -TERM "$pid" 2>/dev/null || true
      sleep 0.1
    done
    wait "$pid" 2>/dev/null || true
  done
  DEMO_PIDS=""
  SIM_PID=""
}

demo_traps() {
  trap demo_stop EXIT
  trap 'echo; echo "$NAME: stopping"; demo_stop; exit 130' INT
  trap 'demo_stop; exit 143' TERM
  trap 'demo_stop; exit 129' HUP
}

# demo_wait_for WHAT COMMAND [ARGUMENT...]: waits up to 30 s for COMMAND to
# succeed; fails, saying why, at the deadline or when a program the run
# started has stopped.
demo_wait_for() {
  what=$1
  shift
  i=0
  while ! "$@"; do
    i=$((i + 1))
    if [ $i -gt 300 ]; then
      echo "$NAME: timed out waiting for: $what" >&2
      return 1
    fi
    if [ -n "$SIM_PID" ] && ! kill -0 "$SIM_PID" 2>/dev/null; then
      echo "$NAME: the simulator stopped (see $ROOT/torvosim.log)" >&2
      return 1
    fi
    for pid in $DEMO_PIDS; do
      if ! kill -0 "$pid" 2>/dev/null; then
        echo "$NAME: a program of the run stopped while waiting for: $what (see the logs in $ROOT)" >&2
        return 1
      fi
    done
    sleep 0.1
  done
}

demo_start_sim() {
  # --exit-with-parent: the simulator goes when the script does, however it ends.
  "$BIN/torvosim" --scenario "$1" --port 0 --discovery-port 0 --control-port 0 --exit-with-parent \
    --ready-file "$ROOT/sim-ready.json" >"$ROOT/torvosim.log" 2>&1 &
  SIM_PID=$!
  demo_wait_for "the simulator" test -s "$ROOT/sim-ready.json"
  API_PORT=$(sed -n 's/.*"apiPort" *: *\([0-9]*\).*/\1/p' "$ROOT/sim-ready.json")
  CONTROL_PORT=$(sed -n 's/.*"controlPort" *: *\([0-9]*\).*/\1/p' "$ROOT/sim-ready.json")
  export VELKORA_PORT="$API_PORT"
  export TORVOSIM_CONTROL_PORT="$CONTROL_PORT"
}

# $1 quoted for a shell: in apostrophes, each of its own written '\''.
demo_quote() {
  # The dot keeps a trailing line break, which $(...) would strip.
  quoted=$(printf '%s' "$1" | sed "s/'/'\\\\''/g"; echo .)
  printf "'%s'" "${quoted%.}"
}

# Says where this run's files stay.
demo_say_root() {
  if [ "$DEMO_MADE_ROOT" = 1 ]; then
    echo "This run's files stay in $ROOT (remove them with: rm -rf $(demo_quote "$ROOT"); give a ROOT to choose the folder)."
  else
    echo "This run's files are in $ROOT."
  fi
}

demo_bin() {
  if [ -n "$BUILD_DIR" ]; then
    BUILD_DIR=$(cd "$BUILD_DIR" && pwd)
  else
    for d in build build-test; do
      if [ -x "$TOP/$d/bin/$1" ]; then BUILD_DIR="$TOP/$d"; break; fi
    done
  fi
  BIN="${BUILD_DIR:-$TOP/build}/bin"
}

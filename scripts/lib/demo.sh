# Shared by the demonstration scripts (run-demo.sh, run-plugin-demo.sh);
# sourced, not run. The caller sets NAME (for messages) and TOP (the source
# tree) and calls, in this order:
#   demo_root ROOT      the run's folder: ROOT as given (relative to the
#                       folder the script was started from) or a new one
#                       under $TMPDIR (/tmp); leaves ROOT absolute, the
#                       run's own while the run lasts (a second run there is
#                       refused), private to the user and emptied of what an
#                       earlier run made. A folder that holds anything else,
#                       or is another user's, is refused (exit status 1).
#   demo_traps          stops what the run started however the script ends
#                       (scripts/lib/stop.sh tells the exit statuses)
#   demo_start_sim SCENARIO
#                       starts the simulator on free ports; sets SIM_PID,
#                       API_PORT, CONTROL_PORT and exports VELKORA_PORT and
#                       TORVOSIM_CONTROL_PORT
#   demo_stop           stops everything started (also done on exit)
# and, to find the programs:
#   demo_bin PROGRAM    sets BIN to BUILD_DIR/bin when BUILD_DIR is given,
#                       else to the bin folder of build/ or build-test/ that
#                       holds PROGRAM (build/bin when neither does)

. "$TOP/scripts/lib/stop.sh"

# What a run makes is the user's alone, whatever the umask.
umask 077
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
  for demo_entry in $DEMO_ENTRIES; do
    [ "$1" = "$demo_entry" ] && return 0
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

# Sets demo_path to $1 as an absolute path, taken in the current folder:
# also a name that cd would take otherwise ("-", the previous folder; a
# CDPATH entry). The dot keeps a trailing line break of the name, which
# $(...) would strip.
demo_absolute() {
  case "$1" in
    /*) demo_path=$1 ;;
    *) demo_path=./$1 ;;
  esac
  demo_path=$(CDPATH="" cd -- "$demo_path" && pwd && echo .) || return 1
  demo_path=${demo_path%??}
}

# Fails, saying so, unless $1 is UTF-8 text without control characters (C0,
# DEL, C1): the only paths the programs take, and the only folders the folder
# engine's mapping holds.
demo_check_utf8() {
  if printf '%s' "$1" | iconv -f UTF-8 -t UTF-8 >/dev/null 2>&1 &&
    [ "$(printf '%s' "$1" | LC_ALL=C tr -d '\000-\037\177' | wc -c)" = "$(printf '%s' "$1" | wc -c)" ] &&
    ! printf '%s' "$1" | LC_ALL=C grep -q "$(printf '\302[\200-\237]')"; then
    return 0
  fi
  echo "$NAME: the run's folder must have a name of UTF-8 text without control characters, which $1 is not" >&2
  return 1
}

demo_root() {
  if [ -z "$1" ]; then
    demo_check_utf8 "${TMPDIR:-/tmp}" || exit 1
    ROOT=$(mktemp -d "${TMPDIR:-/tmp}/kvn-$NAME.XXXXXX")
    DEMO_MADE_ROOT=1
  else
    case "$1" in
      /*) demo_check_utf8 "$1" || exit 1 ;;
      *) demo_check_utf8 "$PWD/$1" || exit 1 ;;
    esac
    ROOT=$1
    [ "${ROOT#/}" != "$ROOT" ] || ROOT=./$ROOT
    mkdir -p -- "$ROOT"
    demo_absolute "$ROOT"
    ROOT=$demo_path
  fi
  if [ ! -O "$ROOT" ]; then
    echo "$NAME: $ROOT is another user's folder; a run's folder is its user's own" >&2
    exit 1
  fi
  # The folder is this run's while it lasts: a second run there would empty
  # it under the first. The lock goes with the script and with what it
  # started, which inherit it.
  exec 9<"$ROOT"
  if ! flock -n 9; then
    demo_other=""
    if [ -f "$ROOT/$DEMO_MARK" ]; then
      demo_other=$(sed -n 's/^process \([0-9]*\)$/\1/p' "$ROOT/$DEMO_MARK" 2>/dev/null || true)
    fi
    echo "$NAME: a run of the demonstration is going on in $ROOT (process ${demo_other:-unknown});" \
      "wait for its end, or give another folder" >&2
    exit 1
  fi
  demo_check_root || exit 1
  # Nobody else writes in it: nothing below is opened in a folder that
  # others could fill with links in the meantime.
  chmod 700 "$ROOT"
  # Made anew, never written through what stands there.
  rm -f -- "$ROOT/$DEMO_MARK"
  (
    set -C
    printf '%s\n' "This folder holds the files of a run of the demonstration; the next run with it empties it." \
      "process $$" >"$ROOT/$DEMO_MARK"
  )
  # A run starts afresh: what an earlier run left there (its ready file above
  # all, which names ports nobody listens on any more) goes first, and with
  # it any link in its place, which nothing below then writes through.
  for entry in $DEMO_ENTRIES; do
    rm -rf -- "${ROOT:?}/$entry"
  done
  mkdir -p -- "$ROOT/drive" "$ROOT/tmp"
}

# Stops what the run started: the programs recorded and any other process
# of the script's (one started just before a signal came, say).
demo_stop() {
  # shellcheck disable=SC2046  # process ids, one word each
  stop_pids $DEMO_PIDS $SIM_PID $(stop_children)
  DEMO_PIDS=""
  SIM_PID=""
}

demo_traps() {
  stop_traps demo_stop
  # The message goes where it can: a closed output ends no stop.
  trap 'trap - EXIT; { echo; echo "$NAME: stopping"; } 2>/dev/null || true; demo_stop; exit 130' INT
}

# demo_wait_for WHAT COMMAND [ARGUMENT...]: waits up to 30 s for COMMAND to
# succeed (exit status 0; 1 is "not yet"); fails, saying why, at the
# deadline or when a program the run started has stopped, and at once when
# COMMAND could not make its check (any other status; it says why).
demo_wait_for() {
  what=$1
  shift
  i=0
  while :; do
    demo_status=0
    "$@" || demo_status=$?
    [ "$demo_status" != 0 ] || return 0
    [ "$demo_status" = 1 ] || return 1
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
    demo_absolute "$BUILD_DIR"
    BUILD_DIR=$demo_path
  else
    for d in build build-test; do
      if [ -x "$TOP/$d/bin/$1" ]; then BUILD_DIR="$TOP/$d"; break; fi
    done
  fi
  BIN="${BUILD_DIR:-$TOP/build}/bin"
}

# Shared by the demonstration scripts (run-demo.sh, run-plugin-demo.sh);
# sourced, not run. The caller sets NAME (for messages) and TOP (the source
# tree) and calls, in this order:
#   demo_traps          stops what the run started however the script ends
#                       (scripts/lib/stop.sh tells the exit statuses); set
#                       before anything is changed
#   demo_root ROOT      the run's folder: ROOT as given (relative to the
#                       folder the script was started from) or a new one
#                       under $TMPDIR (/tmp); leaves ROOT absolute, the
#                       run's own while the run lasts (a second run there is
#                       refused), private to the user and emptied of what an
#                       earlier run made. A folder that holds anything else,
#                       is another user's, holds the folder of another run or
#                       lies in the folder of a run going on, is refused (exit
#                       status 1).
#   demo_start PROGRAM [ARGUMENT...]
#                       starts PROGRAM in the background so that it ends with
#                       the script, however the script ends (SIGKILL too); $!
#                       is its process
#   demo_start_sim SCENARIO
#                       starts the simulator on free ports; sets SIM_PID,
#                       API_PORT, CONTROL_PORT and exports VELKORA_PORT and
#                       TORVOSIM_CONTROL_PORT
#   demo_stop           stops everything started (also done on exit)
# and, to find the programs:
#   demo_bin PROGRAM    sets BIN to BUILD_DIR/bin when BUILD_DIR is given,
#                       else to KVN_BUILD_DIR/bin when that is set, else to
#                       the bin folder of build/ or build-test/ that holds
#                       PROGRAM (build/bin when neither does)

. "$TOP/scripts/lib/stop.sh"
. "$TOP/scripts/lib/text.sh"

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

# Prints the folders inside $1 (itself included) that another run of a
# demonstration marked as its own or holds: a run there, going on or ended,
# keeps its files.
demo_runs_inside() {
  find "$1" -name "$DEMO_MARK" -exec dirname -- {} \; 2>/dev/null
  # The lock comes before the mark: a run that has just begun is held only.
  find "$1" -type d -exec sh -c 'for d; do flock -n "$d" true 2>/dev/null || printf "%s\n" "$d"; done' sh {} + \
    2>/dev/null
}

# Fails, saying why, unless ROOT is empty or an earlier run's own. The mark is
# a regular file of the folder's own: a link there, symbolic or hard (to a
# file of the user's, say), is no run's. A mark left half written beside it
# (a run ended while replacing it) is the runs' own.
demo_check_root() {
  others=""
  ours=""
  marked=0
  for entry in "$ROOT"/* "$ROOT"/.[!.]* "$ROOT"/..?*; do
    [ -e "$entry" ] || [ -L "$entry" ] || continue
    base=${entry##*/}
    if [ "$base" = "$DEMO_MARK" ] && [ -n "$(find "$entry" -prune -type f -links 1)" ]; then
      marked=1
    elif case "$base" in "$DEMO_MARK".??????) true ;; *) false ;; esac; then
      continue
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
  # Another run's folder inside this one is that run's: emptying this one
  # would delete it, and a run going on there would take its files' end for
  # the user's deletions.
  for entry in $DEMO_ENTRIES; do
    [ -d "$ROOT/$entry" ] && [ ! -L "$ROOT/$entry" ] || continue
    demo_inner=$(demo_runs_inside "$ROOT/$entry" | head -n 1)
    if [ -n "$demo_inner" ]; then
      printf '%s\n' "$NAME: $ROOT holds the folder of another run of the demonstration ($demo_inner);" \
        "a run empties its folder, so end that run and move its folder away, or give another folder" >&2
      return 1
    fi
  done
  demo_check_outer "$ROOT"
}

# Fails, saying so, when the absolute path $1 lies in the folder of a run
# going on: that folder is that run's.
demo_check_outer() {
  demo_outer=$1
  while [ -n "$demo_outer" ]; do
    demo_outer=${demo_outer%/*}
    if [ -f "${demo_outer:-/}/$DEMO_MARK" ] && ! flock -n "${demo_outer:-/}" true 2>/dev/null; then
      printf '%s\n' "$NAME: $1 lies in ${demo_outer:-/}, where a run of the demonstration is going on;" \
        "give a folder outside it" >&2
      return 1
    fi
  done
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
  if text_is_plain "$1"; then
    return 0
  fi
  echo "$NAME: the run's folder must have a name of UTF-8 text without control characters, which $1 is not" >&2
  return 1
}

# Says why writing under $1 failed when its file system is full: its free
# blocks or names all taken.
demo_space() {
  demo_free=$(stat -f -c '%a %d' -- "$1" 2>/dev/null) || return 0
  case "$demo_free" in
    "0 "* | *" 0") echo "; the file system of $1 has no space left" ;;
  esac
}

# Prints "PID (COMMAND)" for each process that holds $1 open as the lock of a
# run (the lock's holders), but this shell.
demo_holders() {
  # What is opened here holds no such lock.
  (
    exec 9<&-
    find -L /proc/[0-9]*/fd -mindepth 1 -maxdepth 1 -samefile "$1" 2>/dev/null | cut -d/ -f3 | sort -un |
      while read -r demo_pid; do
        [ "$demo_pid" != "$$" ] || continue
        printf '%s (%s)\n' "$demo_pid" "$(cat "/proc/$demo_pid/comm" 2>/dev/null)"
      done
  )
}

# Refuses a folder where a run is going on, naming the processes that hold it
# and how to end them: the run's script, when it still runs, ends the rest.
demo_refuse_busy() {
  demo_script=""
  if [ -f "$ROOT/$DEMO_MARK" ]; then
    demo_script=$(sed -n 's/^process \([0-9]*\) started \([0-9]*\)$/\1 \2/p' "$ROOT/$DEMO_MARK" 2>/dev/null || true)
  fi
  demo_held=$(demo_holders "$ROOT")
  # shellcheck disable=SC2086  # a process id and its start, one word each
  if [ -n "$demo_script" ] && stop_same $demo_script && printf '%s\n' "$demo_held" | grep -q "^${demo_script% *} "; then
    echo "$NAME: a run of the demonstration is going on in $ROOT (process ${demo_script% *}, its script);" \
      "wait for its end, or end it with: kill ${demo_script% *}" >&2
  elif [ -n "$demo_held" ]; then
    echo "$NAME: a run of the demonstration is going on in $ROOT: process $(printf '%s\n' "$demo_held" |
      paste -sd, - | sed 's/,/, /g') holds it; wait for its end, or end it with:" \
      "kill $(printf '%s\n' "$demo_held" | cut -d' ' -f1 | paste -sd' ' -)" >&2
  else
    echo "$NAME: a run of the demonstration is going on in $ROOT, held by a process of another user's;" \
      "wait for its end, or give another folder" >&2
  fi
  exit 1
}

demo_root() {
  if [ -z "$1" ]; then
    # Taken against the folder the script was started from, once: the run
    # changes folder later.
    demo_absolute "${TMPDIR:-/tmp}" || {
      echo "$NAME: TMPDIR (${TMPDIR:-/tmp}) is no folder to make the run's folder in" >&2
      exit 1
    }
    demo_check_utf8 "$demo_path" || exit 1
    ROOT=$(mktemp -d "$demo_path/kvn-$NAME.XXXXXX") || {
      echo "$NAME: cannot make a folder in $demo_path$(demo_space "$demo_path")" >&2
      exit 1
    }
    DEMO_MADE_ROOT=1
  else
    # Nothing is made in the folder of a run going on.
    case "$1" in
      /*) demo_check_utf8 "$1" && demo_check_outer "$1" || exit 1 ;;
      *) demo_check_utf8 "$PWD/$1" && demo_check_outer "$PWD/$1" || exit 1 ;;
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
  flock -n 9 || demo_refuse_busy
  demo_check_root || exit 1
  # Nobody else writes in it: nothing below is opened in a folder that
  # others could fill with links in the meantime.
  chmod 700 "$ROOT"
  # The mark is never absent: the new one is written whole beside it, then
  # put in its place (never written through what stands there).
  stop_started $$
  demo_mark=$(mktemp "$ROOT/$DEMO_MARK.XXXXXX" 2>/dev/null) &&
    printf '%s\n' "This folder holds the files of a run of the demonstration; the next run with it empties it." \
      "process $$ started $stop_started" 2>/dev/null >"$demo_mark" &&
    mv -fT -- "$demo_mark" "$ROOT/$DEMO_MARK" || {
    echo "$NAME: cannot write the mark of the run's folder in $ROOT$(demo_space "$ROOT")" >&2
    exit 1
  }
  # A run starts afresh: what an earlier run left there (its ready file above
  # all, which names ports nobody listens on any more) goes first, and with
  # it any link in its place, which nothing below then writes through.
  for entry in $DEMO_ENTRIES; do
    rm -rf -- "${ROOT:?}/$entry"
  done
  rm -f -- "$ROOT/$DEMO_MARK".??????
  mkdir -p -- "$ROOT/drive" "$ROOT/tmp" || {
    echo "$NAME: cannot make the run's folders in $ROOT$(demo_space "$ROOT")" >&2
    exit 1
  }
}

# Starts a program in the background that ends with the script, however the
# script ends: SIGKILL too, which no trap sees (the kernel sends it SIGTERM
# when the script's process ends).
demo_start() {
  setpriv --pdeathsig TERM -- "$@" &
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
      echo "$NAME: timed out waiting for: $what$(demo_space "$ROOT")" >&2
      return 1
    fi
    if [ -n "$SIM_PID" ] && ! kill -0 "$SIM_PID" 2>/dev/null; then
      echo "$NAME: the simulator stopped (see $ROOT/torvosim.log$(demo_space "$ROOT"))" >&2
      return 1
    fi
    for pid in $DEMO_PIDS; do
      if ! kill -0 "$pid" 2>/dev/null; then
        echo "$NAME: a program of the run stopped while waiting for: $what (see the logs in $ROOT$(demo_space "$ROOT"))" >&2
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
  # The build named for every script (the doc runner names its build so).
  [ -n "$BUILD_DIR" ] || BUILD_DIR=${KVN_BUILD_DIR:-}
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

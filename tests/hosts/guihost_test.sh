#!/bin/bash
# The GUI host's scenes opened by hand. escape: Escape ends the scene and
# the program, and what a scene writes stays out of the user's configuration,
# registry and home folder. signals: SIGINT, SIGTERM and SIGHUP end it
# whatever window is open (in screenshot mode too), one at a time or all
# together, and its own configuration folder is gone. leftovers: the folder a
# killed run left goes at the next start; a running one's, another's that
# no mark names and a link stay. Needs a display (ctest runs under xvfb-run).
#   guihost_test.sh BIN-DIR escape
#   guihost_test.sh BIN-DIR leftovers
#   guihost_test.sh BIN-DIR signals THREADSIGNALS (tests/hosts/threadsignals.cpp)
set -u
BIN=$1
PART=$2
THREAD_SIGNALS=${3:-}
scratch=$(mktemp -d)
host=""
# A host still running when the test ends goes with its folders.
trap '[ -z "$host" ] || kill -KILL "$host" 2>/dev/null; rm -rf "$scratch"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
. "$(dirname "$0")/../support/checks.sh"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"

# The program's first shown window that is not the host's own frame.
scene_window() {
  for window in $(xdotool search --onlyvisible --pid "$1" 2>/dev/null); do
    [ "$(xdotool getwindowname "$window" 2>/dev/null)" != "Kavenna GUI host" ] && { echo "$window"; return; }
  done
}

# Starts kvnguihost ARGUMENTS on a user's folders of its own (USER); sets
# host. Started in the background, it would find SIGINT ignored (and keep
# it so): it gets it as from an interactive shell.
start_host() { # USER ARGUMENTS...
  local user=$1
  shift
  mkdir -p "$user/drive" "$user/home" "$user/tmp"
  SYSTEMDRIVE="$user/drive" KVN_REGISTRY_FILE="$user/registry" HOME="$user/home" TMPDIR="$user/tmp" \
    env --default-signal=INT "$BIN/kvnguihost" "$@" >"$user/log" 2>&1 &
  host=$!
}

# Until the scene shows a window of its own (named NAME, if given); sets
# window. By hand, the display is asked only once the scene says it is open;
# in screenshot mode, which says nothing until its picture is taken, through
# one connection held open: the virtual display now and then refuses a new
# connection, and the program's own would then fail.
wait_open() { # USER screenshot|hand [NAME]
  window=""
  if [ "$2" = screenshot ]; then
    window=$(timeout 60 xdotool search --sync --onlyvisible --pid "$host" 2>/dev/null | head -1)
    [ -n "$window" ]
    return
  fi
  for _ in $(seq 600); do
    if grep -q "the scene is open" "$1/log"; then
      if [ -n "${3:-}" ]; then
        for shown in $(xdotool search --onlyvisible --pid "$host" 2>/dev/null); do
          [ "$(xdotool getwindowname "$shown" 2>/dev/null)" = "$3" ] && window=$shown
        done
      else
        window=$(scene_window "$host")
      fi
    fi
    [ -n "$window" ] && return 0
    kill -0 "$host" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# Until the host has ended (30 s at most); sets rc (none: still running,
# then killed).
wait_ended() {
  for _ in $(seq 300); do
    kill -0 "$host" 2>/dev/null || {
      wait "$host"
      rc=$?
      host=""
      return 0
    }
    sleep 0.1
  done
  kill -KILL "$host" 2>/dev/null
  wait "$host"
  rc=none
  host=""
  return 1
}

nothing_written() { # USER
  (cd "$1" && find drive home registry tmp -mindepth 1 2>/dev/null | head -5)
}

escape() {
  # name | scene | the window is
  while IFS='|' read -r name scene kind; do
    [ -n "$name" ] || continue
    user="$scratch/$scene"
    start_host "$user" --scene "$scene"
    wait_open "$user" hand
    xdotool windowfocus --sync "$window" >/dev/null 2>&1
    xdotool key Escape
    wait_ended
    [ "$rc" != none ]
    expect "$name: Escape ends the scene" $? "still running 30 s after Escape ($kind $window); $(tail -3 "$user/log")"
    [ "$rc" = none ] || { [ "$rc" = 0 ]; expect "$name: exit status 0" $? "rc=$rc: $(tail -3 "$user/log")"; }
    written=$(nothing_written "$user")
    [ -z "$written" ]
    expect "$name: nothing written to the user's configuration, registry, home or temporary folder" $? "$written"
  done <<'LIST'
the scan panel connected to its simulated server|kvnui_panel_ready|a dialog shown without a modal loop
the imaging application's device dialog|wiaui_dialog_mailbox|a dialog of no parent shown without a modal loop
the mailbox login|kvnui_mailbox_login|a modal dialog
the toolbar buttons|toolbar_buttons|a frame
LIST
}

# A stop signal ends the scene whatever window is open: the program ends by
# the signal (status 128+N) within 30 s, and its configuration folder, there
# while the scene was open, is gone. In screenshot mode the program is held
# while the signal is sent; one that has taken its picture already may have
# ended before it, and the case is skipped.
#   stopped NAME SIGNAL MODE SCENE [WINDOW]: with the scene's window WINDOW
#   open
stopped() {
  local name=$1 signal=$2 mode=$3 scene=$4 named=${5:-}
  local user="$scratch/$signal-$mode-$scene" folder
  if [ "$mode" = screenshot ]; then
    start_host "$user" --screenshot "$user/pictures" --scene "$scene"
  else
    start_host "$user" --scene "$scene"
  fi
  wait_open "$user" "$mode" "$named"
  expect "$name: the window is open before SIG$signal" $? "$(tail -3 "$user/log")"
  folder=$(ls -d "$user/tmp"/kvnguihost-* 2>/dev/null)
  if [ "$mode" = screenshot ]; then
    kill -STOP "$host"
    if [ -n "$(ls "$user/pictures" 2>/dev/null)" ]; then
      echo "skip $name: SIG$signal came after the picture"
      kill -CONT "$host"
      wait_ended
      return
    fi
    kill -"$signal" "$host"
    kill -CONT "$host"
  else
    kill -"$signal" "$host"
  fi
  wait_ended
  [ "$rc" = $((128 + $(kill -l "$signal"))) ]
  expect "$name: SIG$signal ends the program by the signal" $? "rc=$rc: $(tail -3 "$user/log")"
  [ -n "$folder" ] && [ ! -e "$folder" ] && [ -z "$(nothing_written "$user")" ]
  expect "$name: SIG$signal leaves no configuration folder" $? "${folder:-no folder} left: $(nothing_written "$user")"
}

# SIGHUP, SIGINT and SIGTERM all at once: sent to three threads while the
# program is held, so that they are taken at the same moment whatever the
# machine's load. The program ends by one of them, and its configuration
# folder is gone. Each scene a few times: a handler that is not safe against
# another at the same moment fails only now and then.
together() { # NAME SCENE
  local name=$1 scene=$2 try user folder
  for try in 1 2 3 4; do
    user="$scratch/together-$scene-$try"
    start_host "$user" --scene "$scene"
    wait_open "$user" hand
    expect "$name, try $try: the window is open before the signals" $? "$(tail -3 "$user/log")"
    folder=$(ls -d "$user/tmp"/kvnguihost-* 2>/dev/null)
    kill -STOP "$host"
    "$THREAD_SIGNALS" "$host" "$(kill -l HUP)" "$(kill -l INT)" "$(kill -l TERM)"
    kill -CONT "$host"
    wait_ended
    case "$rc" in 129 | 130 | 143) true ;; *) false ;; esac
    expect "$name, try $try: SIGHUP, SIGINT and SIGTERM together end the program by one of them" $? \
      "rc=$rc: $(tail -3 "$user/log")"
    [ -n "$folder" ] && [ ! -e "$folder" ]
    expect "$name, try $try: the signals together leave no configuration folder" $? "${folder:-no folder} left"
  done
}

signals() {
  # name | mode | scene | window open when the signal comes
  while IFS='|' read -r name mode scene named; do
    [ -n "$name" ] || continue
    for signal in INT TERM HUP; do
      stopped "$name" "$signal" "$mode" "$scene" "$named"
    done
  done <<'LIST'
the mailbox login, a dialog in the scene's own modal loop|hand|kvnui_mailbox_login|
the add-server dialog, in the host's modal loop|hand|add_server|
the mapping dialog, in the mapping library's modal loop|hand|dirlink_unmapped|
the scan panel with a mailbox's jobs|hand|kvnui_panel_mailbox|
the toolbar buttons, a frame|hand|toolbar_buttons|
a message box over the advanced search, opened by the scene|hand|advanced_search_invalid|Invalid IP Address(es)
the plug-in's dialog, rendered|screenshot|plugin_dialog_mailbox|
the add-server dialog opened modally by the panel, rendered|screenshot|kvnui_panel_no_server|
LIST

  together "the advanced search while it searches" advanced_search_searching
  together "the scan panel connected to its simulated server" kvnui_panel_ready

  # Every other scene, once, with each signal in turn.
  local turn=(INT TERM HUP) count=0
  for scene in $("$BIN/kvnguihost" --list | awk '{print $1}'); do
    case " kvnui_mailbox_login add_server dirlink_unmapped kvnui_panel_mailbox toolbar_buttons advanced_search_invalid " in
    *" $scene "*) continue ;;
    esac
    stopped "$scene" "${turn[count % 3]}" hand "$scene"
    count=$((count + 1))
  done
}

# This shell's mark, "PID-START", as a running maker's folder carries it.
own_mark() {
  local stat
  stat=$(cat /proc/$$/stat)
  set -- ${stat##*) }
  echo "$$-${20}"
}

leftovers() {
  local user="$scratch/leftovers" killed dead outside
  mkdir -p "$user/tmp"
  start_host "$user" --scene toolbar_buttons
  wait_open "$user" hand
  expect "the first run's window is open" $? "$(tail -3 "$user/log")"
  killed=$(ls -d "$user/tmp"/kvnguihost-* 2>/dev/null)
  kill -KILL "$host"
  wait_ended
  [ -n "$killed" ] && [ -d "$killed" ]
  expect "a killed run leaves its folder until the next start" $? "${killed:-no folder}"

  sh -c 'exit 0' &
  dead=$!
  wait "$dead"
  outside="$scratch/outside"
  mkdir -p "$outside/kept" "$user/tmp/kvnguihost-$(own_mark)-0/kept" "$user/tmp/kvnguihost-Ab12Cd/kept"
  ln -s "$outside" "$user/tmp/kvnguihost-$dead-77-0"
  start_host "$user" --scene toolbar_buttons
  wait_open "$user" hand
  expect "the second run's window is open" $? "$(tail -3 "$user/log")"
  [ ! -e "$killed" ]
  expect "the next start removes the folder the killed run left" $? "$killed left"
  [ -d "$user/tmp/kvnguihost-$(own_mark)-0/kept" ]
  expect "a running process's folder stays" $? "$(ls "$user/tmp")"
  [ -d "$user/tmp/kvnguihost-Ab12Cd/kept" ]
  expect "a folder no mark names stays" $? "$(ls "$user/tmp")"
  [ -L "$user/tmp/kvnguihost-$dead-77-0" ] && [ -d "$outside/kept" ]
  expect "a link named as a dead run's folder stays, and what it leads to" $? "$(ls "$user/tmp" "$outside")"
  kill -TERM "$host"
  wait_ended
}

case "$PART" in
escape) escape ;;
signals) signals ;;
leftovers) leftovers ;;
*)
  echo "guihost_test.sh: no part $PART (escape, signals or leftovers)" >&2
  exit 2
  ;;
esac
expect_summary

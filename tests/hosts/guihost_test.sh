#!/bin/bash
# The GUI host's scenes opened by hand: Escape ends the scene and the
# program, and what a scene writes stays out of the user's configuration,
# registry and home folder. Needs a display (ctest runs under xvfb-run).
#   guihost_test.sh BIN-DIR
set -u
BIN=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
. "$(dirname "$0")/../support/checks.sh"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"

# The program's first shown window that is not the host's own frame.
scene_window() {
  for window in $(xdotool search --onlyvisible --pid "$1" 2>/dev/null); do
    [ "$(xdotool getwindowname "$window" 2>/dev/null)" != "Kavenna GUI host" ] && { echo "$window"; return; }
  done
}

# name | scene | the window is
while IFS='|' read -r name scene kind; do
  [ -n "$name" ] || continue
  user="$scratch/$scene"
  mkdir -p "$user/drive" "$user/home" "$user/tmp"
  SYSTEMDRIVE="$user/drive" KVN_REGISTRY_FILE="$user/registry" HOME="$user/home" TMPDIR="$user/tmp" \
    "$BIN/kvnguihost" --scene "$scene" >"$user/log" 2>&1 &
  host=$!
  window=""
  for _ in $(seq 600); do
    grep -q "the scene is open" "$user/log" && window=$(scene_window "$host")
    [ -n "$window" ] && break
    kill -0 "$host" 2>/dev/null || break
    sleep 0.1
  done
  xdotool windowfocus --sync "$window" >/dev/null 2>&1
  xdotool key Escape
  ended=1
  for _ in $(seq 300); do
    kill -0 "$host" 2>/dev/null || { ended=0; break; }
    sleep 0.1
  done
  expect "$name: Escape ends the scene" $ended "still running 30 s after Escape ($kind $window); $(tail -3 "$user/log")"
  [ $ended = 0 ] || kill -KILL "$host" 2>/dev/null
  wait "$host"
  rc=$?
  [ $ended != 0 ] || { [ $rc = 0 ]; expect "$name: exit status 0" $? "rc=$rc: $(tail -3 "$user/log")"; }
  written=$(cd "$user" && find drive home registry tmp -mindepth 1 2>/dev/null | head -5)
  [ -z "$written" ]
  expect "$name: nothing written to the user's configuration, registry, home or temporary folder" $? "$written"
done <<'LIST'
the scan panel connected to its simulated server|kvnui_panel_ready|a dialog shown without a modal loop
the imaging application's device dialog|wiaui_dialog_mailbox|a dialog of no parent shown without a modal loop
the mailbox login|kvnui_mailbox_login|a modal dialog
the toolbar buttons|toolbar_buttons|a frame
LIST

expect_summary

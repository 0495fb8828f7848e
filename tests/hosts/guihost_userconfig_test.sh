#!/bin/bash
# A scene run with --user-config shows the user's configuration and never
# writes it: the user's settings, mapping, password files and registry are
# byte for byte as they were, and nothing is added beside them. Needs a
# display (ctest runs under xvfb-run).
#   guihost_userconfig_test.sh BIN-DIR
set -u
BIN=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
. "$(dirname "$0")/../support/checks.sh"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"

user="$scratch/user"
mkdir -p "$user/drive" "$user/home" "$user/tmp"
export SYSTEMDRIVE="$user/drive" KVN_REGISTRY_FILE="$user/registry" HOME="$user/home" TMPDIR="$user/tmp"
config="$user/drive/ProgramData/Kavenna"

# The user's own: a current server, a mapping with a password file, a registry.
"$BIN/kvnwiaapp" server 127.0.0.9 "Mine" >/dev/null 2>&1
expect "the user's current server is set" $? "$(ls -la "$config" 2>&1)"
mkdir -p "$config/Dirlink"
printf '<?xml version="1.0"?>\n<Servers/>\n<!-- the user'"'"'s -->\n' >"$config/Dirlink/KVN_Dirlink.xml"
printf 'secret' >"$config/Dirlink/KVN_127.0.0.9_Mine.viz"
printf '[SOFTWARE\\Zellcor\\Kavenna]\nInstallPath=/opt/mine\n' >"$user/registry"

# Every file below the user's folders, with its mode and bytes.
state() {
  (cd "$user" && find drive registry -path '*/Logs' -prune -o -print0 | sort -z |
    xargs -0 stat -c '%n %a %s' && find drive registry -type f -not -path '*/Logs/*' -print0 | sort -z |
    xargs -0 md5sum)
}
before=$(state)

# name | scene
while IFS='|' read -r name scene; do
  [ -n "$name" ] || continue
  timeout 300 "$BIN/kvnguihost" --screenshot "$scratch/pictures-$scene" --scene "$scene" --user-config \
    >"$scratch/$scene.log" 2>&1
  rc=$?
  [ "$rc" = 0 ]
  expect "$name: the scene is rendered" $? "rc=$rc: $(tail -3 "$scratch/$scene.log")"
  after=$(state)
  [ "$after" = "$before" ]
  expect "$name: the user's configuration and registry are as they were" $? \
    "$(diff <(echo "$before") <(echo "$after") | head -10)"
  shown=$("$BIN/kvnwiaapp" server 2>&1)
  [ "$shown" = "$(printf '127.0.0.9\tMine\t')" ]
  expect "$name: the user's current server stays" $? "$shown"
done <<'LIST'
the mapping dialog of a mapped mailbox|dirlink_mapped
the scan panel connected to a simulated server|kvnui_panel_ready
the scan panel with a mailbox logged in|kvnui_panel_mailbox
LIST
expect_summary

#!/bin/bash
# The GUI host's pictures are written whole or not at all: a link at a
# picture's name is replaced by the picture, never written through, and a
# full disk fails the run, naming the file and the cause, with nothing left
# cut short. Needs a display (ctest runs under xvfb-run).
#   guihost_output_test.sh BIN-DIR
set -u
BIN=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
. "$(dirname "$0")/../support/checks.sh"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
scene=toolbar_buttons

# Renders the scene into USER/pictures, on the user's folders of its own,
# through the command before it when one is given (the namespace of a small
# file system); its exit status.
shoot() { # USER [COMMAND...]
  local user=$1
  shift
  mkdir -p "$user/drive" "$user/home" "$user/tmp" "$user/pictures"
  SYSTEMDRIVE="$user/drive" KVN_REGISTRY_FILE="$user/registry" HOME="$user/home" TMPDIR="$user/tmp" \
    timeout 120 "$@" "$BIN/kvnguihost" --screenshot "$user/pictures" --scene "$scene" >"$user/log" 2>&1
}

# A link where the picture goes, to a file of the user's.
user=$scratch/link
mkdir -p "$user/pictures"
printf 'mine\n' >"$user/mine"
ln -s "$user/mine" "$user/pictures/$scene.png"
shoot "$user"
rc=$?
expect "a link at the name: the run succeeds" "$rc" "rc=$rc: $(tail -3 "$user/log")"
printf 'mine\n' | cmp -s - "$user/mine"
expect "a link at the name: the file it pointed to is unchanged" $? "$(od -c "$user/mine" | head -2)"
[ -f "$user/pictures/$scene.png" ] && [ ! -L "$user/pictures/$scene.png" ] &&
  file "$user/pictures/$scene.png" | grep -q 'PNG image'
expect "a link at the name: the picture replaced it" $? "$(ls -l "$user/pictures")"

# A full disk: the pictures' folder on a small file system of its own,
# filled up first.
user=$scratch/full
mkdir -p "$user/pictures"
# shellcheck disable=SC2016 # expanded by the inner shell
full_disk='mount -t tmpfs -o size=64k none "$1" || exit 97
folder=$1
shift
cat /dev/zero >"$folder/filler" 2>/dev/null
"$@"
status=$?
rm -f "$folder/filler"
ls -A "$folder" >"$folder/../left"
exit $status'
if ! unshare --user --map-root-user --mount true 2>/dev/null; then
  echo "skip a full disk: no user and mount namespaces here"
else
  shoot "$user" unshare --user --map-root-user --mount sh -c "$full_disk" sh "$user/pictures"
  rc=$?
  [ "$rc" = 1 ]
  expect "a full disk: the run fails" $? "rc=$rc: $(tail -3 "$user/log")"
  grep -qxF "cannot write $user/pictures/$scene.png: No space left on device" "$user/log"
  expect "a full disk: the file and the cause are named" $? "$(grep 'write' "$user/log")"
  [ -f "$user/left" ] && [ ! -s "$user/left" ]
  expect "a full disk: nothing is left in the folder" $? "$(cat "$user/left" 2>/dev/null)"
fi
expect_summary

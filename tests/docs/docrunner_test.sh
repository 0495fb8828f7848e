#!/bin/bash
# The doc-block runner catches what a block leaves in its shell, and the
# simulator's walkthrough ends, saying why, when the simulator does not start.
#   docrunner_test.sh SOURCE-DIR BUILD-DIR
set -u
SRC=$(cd -- "$1" && pwd)
BUILD=$(cd -- "$2" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
. "$SRC/tests/support/checks.sh"
export TMPDIR="$scratch/tmp"
mkdir -p "$TMPDIR"

# name | the block's one line | the runner's exit status | its output holds
row=0
while IFS='|' read -r name line status holds; do
  [ -n "$name" ] || continue
  row=$((row + 1))
  doc="$scratch/block-$row.md"
  printf 'A block:\n\n```sh\n%s\n```\n' "$line" >"$doc"
  out=$(bash "$SRC/tests/docs/docrunner.sh" "$SRC" "$BUILD" "$doc" 2>&1)
  rc=$?
  [ "$rc" = "$status" ] && case "$out" in *"$holds"*) true ;; *) false ;; esac
  expect "doc runner: a block that $name" $? "rc=$rc: $(echo "$out" | tail -4)"
done <<'EOF'
sets a variable of its own fails|PICTURE=scan.png; echo "$PICTURE"|1|PICTURE="scan.png"
changes a variable fails|PATH="$PATH:/nowhere"|1|PATH=
sets a function fails|shown() { echo "$1"; }|1|declare -f shown
runs in a subshell passes|( PICTURE=scan.png; echo "$PICTURE" )|0|1 passed
loops in a subshell passes|( for i in 1 2; do echo "$i"; done )|0|1 passed
EOF

# The scripts run the build the runner is given, not the source tree's own
# (a build whose simulator notes that it ran, and fails).
fake="$scratch/otherbuild"
mkdir -p "$fake/bin"
for tool in torvosim torvoctl kvndirlinkmap kvnsyncservice; do
  printf '#!/bin/sh\necho "%s" >>"%s"\nexit 1\n' "$tool" "$scratch/used" >"$fake/bin/$tool"
  chmod +x "$fake/bin/$tool"
done
printf 'A block:\n\n```sh\nscripts/run.sh --once\n```\n' >"$scratch/script.md"
out=$(DOC_BLOCK_TIMEOUT=120 bash "$SRC/tests/docs/docrunner.sh" "$SRC" "$fake" "$scratch/script.md" 2>&1)
grep -qx torvosim "$scratch/used" 2>/dev/null
expect "doc runner: scripts/run.sh in a block runs the build given to the runner" $? "$(echo "$out" | tail -4)"

# The simulator's walkthrough with a scenario that is not there: its blocks
# end at once, saying the simulator did not start, not at the runner's
# deadline.
if [ -x "$BUILD/bin/torvosim" ]; then
  sed 's|torvosim/scenarios/default.json|torvosim/scenarios/no-such-scenario.json|' "$SRC/docs/torvosim.md" \
    >"$scratch/torvosim.md"
  out=$(DOC_BLOCK_TIMEOUT=120 bash "$SRC/tests/docs/docrunner.sh" "$SRC" "$BUILD" "$scratch/torvosim.md" 2>&1)
  rc=$?
  [ "$rc" = 1 ] && case "$out" in *"still running"*) false ;; *"did not start"*) true ;; *) false ;; esac
  expect "the simulator's walkthrough ends when the simulator does not start" $? "rc=$rc: $(echo "$out" | tail -6)"
fi

expect_summary

#!/bin/bash
# Every program the build delivers and every script answers --help and -h
# with its usage on standard output and exit status 0, and a bad option with
# what is wrong on standard error and exit status 2; without a display and
# without touching anything: a scratch home, configuration and working
# folder stay empty, the source tree's top level keeps its entries, and no
# build, test, package or display tool is started (stand-ins for them come
# first on PATH, note the call and fail, so that a script that would build,
# run the tests or install is caught without doing it).
#
#
#   commandlines.sh SOURCE-DIR BIN-DIR PROGRAM-LIST [TEST-PROGRAM-LIST]
# PROGRAM-LIST names the build's programs (not the tests' or benchmarks'),
# one a line; every one must be in BIN-DIR. TEST-PROGRAM-LIST names the test
# programs, benchmarks and fuzz targets, which may sit in BIN-DIR too and
# answer in their framework's words; any other executable there is checked
# as a program is, as a user who finds it among the programs would run it.
#
# Each command line may take CHECK_LIMIT seconds (default 300: a run takes
# about a second, and many times that on a loaded two-core machine); one
# still running then is stopped and named.
set -u
SRC=$1
BIN=$2
LIST=$3
TEST_LIST=${4:-/dev/null}
LIMIT=${CHECK_LIMIT:-300}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/drive" "$scratch/tmp" "$scratch/cwd" "$scratch/out" "$scratch/stubs"
for tool in cmake ctest ninja make apt-get sudo clang-format clang++ xvfb-run Xvfb; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\nexit 99\n' "$tool" "$scratch/out/started" >"$scratch/stubs/$tool"
  chmod +x "$scratch/stubs/$tool"
done
before=$(ls -A "$SRC")

passed=0
failed=0
fail() {
  echo "FAIL $1: $2"
  failed=$((failed + 1))
}

# Runs one command line; leaves rc, out and err.
run() {
  rm -f "$scratch/out/started"
  (cd "$scratch/cwd" && env -u DISPLAY -u WAYLAND_DISPLAY -u XAUTHORITY \
    HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config" XDG_DATA_HOME="$scratch/home/.local/share" \
    PATH="$scratch/stubs:$PATH" SYSTEMDRIVE="$scratch/drive" KVN_REGISTRY_FILE="$scratch/drive/registry" TMPDIR="$scratch/tmp" \
    timeout -k 5 "$LIMIT" "$@" >"$scratch/out/stdout" 2>"$scratch/out/stderr" </dev/null)
  rc=$?
  case "$rc" in
    124 | 137) err="still running after $LIMIT s, stopped by this check; stderr: $(cat "$scratch/out/stderr")" ;;
    *) err=$(cat "$scratch/out/stderr") ;;
  esac
  if [ "$rc" -gt 128 ] && [ "$rc" -ne 137 ]; then
    err="ended by signal $((rc - 128)) from another process (not this check's limit); stderr: $err"
  fi
  out=$(cat "$scratch/out/stdout")
  started=""
  if [ -f "$scratch/out/started" ]; then started=$(cat "$scratch/out/started"); fi
}

check() {
  local name=$1
  shift
  local label
  label=$(basename "$name")
  run "$@" --help
  local help=$out
  local ok=1
  local tools=$started
  if [ "$rc" -ne 0 ]; then fail "$name --help" "exit status $rc, stderr: $err"; ok=0; fi
  case "$help" in
    *"$label"*) ;;
    *) fail "$name --help" "the usage on stdout does not name $label: '$help'"; ok=0 ;;
  esac
  run "$@" -h
  tools="$tools$started"
  if [ "$rc" -ne 0 ]; then fail "$name -h" "exit status $rc, stderr: $err"; ok=0; fi
  if [ "$out" != "$help" ]; then fail "$name -h" "prints other than --help: '$out'"; ok=0; fi
  run "$@" --no-such-option
  tools="$tools$started"
  if [ "$rc" -ne 2 ]; then fail "$name --no-such-option" "exit status $rc (want 2), stderr: $err"; ok=0; fi
  case "$err" in
    *no-such-option*) ;;
    *) fail "$name --no-such-option" "stderr does not say what is wrong: '$err'"; ok=0 ;;
  esac
  if [ -n "$tools" ]; then fail "$name" "started $(echo "$tools" | cut -c1-200)"; ok=0; fi
  local left
  left=$(cd "$scratch" && find home drive tmp cwd -mindepth 1 | head -5)
  if [ -n "$left" ]; then
    fail "$name" "left files behind: $left"
    ok=0
    rm -rf "$scratch/home" "$scratch/drive" "$scratch/tmp" "$scratch/cwd"
    mkdir -p "$scratch/home" "$scratch/drive" "$scratch/tmp" "$scratch/cwd"
  fi
  if [ "$(ls -A "$SRC")" != "$before" ]; then
    fail "$name" "changed the source tree's top level: $(ls -A "$SRC" | tr '\n' ' ')"
    ok=0
    before=$(ls -A "$SRC")
  fi
  if [ "$ok" = 1 ]; then
    echo "ok   $name"
    passed=$((passed + 1))
  fi
}

while read -r program; do
  [ -n "$program" ] || continue
  if [ ! -x "$BIN/$program" ]; then
    fail "$program" "not built in $BIN"
    continue
  fi
  check "$program" "$BIN/$program"
done <"$LIST"

# Anything else among the programs: a test's helper belongs elsewhere, or
# answers as a program does.
for file in "$BIN"/*; do
  name=$(basename "$file")
  [ -f "$file" ] && [ -x "$file" ] || continue
  grep -qxF "$name" "$LIST" "$TEST_LIST" && continue
  echo "note $name: in $BIN beside the programs, neither a program nor a test: checked as a program"
  check "$name" "$file"
done

for script in "$SRC"/scripts/*.sh "$SRC"/fuzz/run.sh; do
  check "${script#"$SRC"/}" sh "$script"
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]

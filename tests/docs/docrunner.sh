#!/bin/bash
# Runs the command blocks of the docs as a newcomer pastes them (the
# convention is in docs/command-blocks.md): every fenced or
# indented block of README.md and docs/*.md runs, unless the last line before
# it that is not blank is an HTML comment "<!-- not run: REASON -->".
#
#   docrunner.sh SOURCE-DIR BUILD-DIR [FILE.md ...]
#
# Each file's blocks run one after another in one shell (bash, set -e), as
# pasted into one terminal, in a scratch working folder where build/ is
# BUILD-DIR and every other entry of the source tree's top level points at
# SOURCE-DIR, and with KVN_BUILD_DIR naming BUILD-DIR for the scripts (which
# find the source tree through links, and so would not see the scratch
# folder's build/); with a fresh configuration folder (SYSTEMDRIVE, HOME,
# XDG_*_HOME, KVN_REGISTRY_FILE, TMPDIR all in scratch), under a virtual
# display when there is none, with a deadline of DOC_BLOCK_TIMEOUT seconds
# per file (default 600). A file fails when a block fails or times out, when
# a process it started is still there 10 s after its last block, when they
# leave their shell with a trap, a function or a variable set or changed,
# or when its blocks leave something changed that is
# not theirs: the source tree (but its build folders), the top of the
# working folder (it stands for the top of the source tree), or the suite's
# folders of the machine (/etc/Kavenna, /var/lib/Kavenna).
set -u
SRC=$(cd "$1" && pwd)
BUILD=$(cd "$2" && pwd)
shift 2
if [ $# -eq 0 ]; then
  set -- "$SRC/README.md" "$SRC"/docs/*.md
fi
TIMEOUT=${DOC_BLOCK_TIMEOUT:-600}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
passed=0
failed=0
skipped=0

# Writes the runnable blocks of a Markdown file as one script, each block
# introduced by a line that names it, and prints the skipped blocks.
extract() {
  awk -v script="$2" -v name="$3" '
    function flush() {
      if (n == 0) return
      if (mark != "") {
        printf "skip %s:%d (%s)\n", name, start, mark
      } else {
        printf "printf \"@@ %s:%d\\n\" >&2\n", name, start >> script
        for (i = 1; i <= n; i++) print lines[i] >> script
        print "" >> script
        printf "run  %s:%d\n", name, start
      }
      n = 0
    }
    BEGIN { fence = 0; n = 0; last = "" }
    fence {
      if ($0 ~ /^ ? ? ?```/) { fence = 0; flush(); last = "```"; next }
      lines[++n] = $0; next
    }
    /^ ? ? ?```/ {
      fence = 1; start = NR + 1
      mark = (last ~ /^<!-- *not run:/) ? last : ""
      next
    }
    /^(    |\t)/ && (n > 0 || prevblank) && !inlist {
      if (n == 0) { start = NR; mark = (last ~ /^<!-- *not run:/) ? last : "" }
      line = $0; sub(/^(    |\t)/, "", line); lines[++n] = line
      prevblank = 0; next
    }
    /^[ \t]*$/ {
      if (n > 0) { pending++ ; lines[++n] = "" } ; prevblank = 1; next
    }
    {
      # Trailing blank lines do not belong to a block.
      while (n > 0 && lines[n] == "") n--
      flush()
      inlist = ($0 ~ /^ *([-*+]|[0-9]+\.) /) || (inlist && $0 ~ /^  /)
      prevblank = 0
      last = $0
    }
    END { while (n > 0 && lines[n] == "") n--; flush() }
  ' "$1"
}

# What the blocks must leave as they found it: the source tree without its
# build folders, and the suite's folders of the machine.
SYSTEM_PLACES="/etc/Kavenna /var/lib/Kavenna"
guarded() {
  find "$SRC" -mindepth 1 \( -path "$SRC/build" -o -path "$SRC/build-*" -o -path "$SRC/.git" \) -prune \
    -o "$@" -print 2>/dev/null
  for place in $SYSTEM_PLACES; do
    [ -e "$place" ] && find "$place" "$@" -print 2>/dev/null
  done
}
# Names there, one a line.
guarded_names() { guarded | sort; }
# Files there written since the file $1 was.
guarded_written_since() { guarded ! -type d -newer "$1" | sort; }

# The shell's own variables, which change as it runs, and the runner's.
DOC_SHELL_OWN='BASH[A-Z_]*|FUNCNAME|LINENO|RANDOM|SRANDOM|SECONDS|EPOCHSECONDS|EPOCHREALTIME|PIPESTATUS|_|OLDPWD|DIRSTACK|HISTCMD|kvn_doc_shell_before'

# The processes a file's blocks started (they carry its marker).
started_by() {
  grep -lsz "^KVN_DOC_RUN=$1\$" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3 || true
}

for doc in "$@"; do
  name=${doc#"$SRC"/}
  run="$scratch/${name//\//_}"
  mkdir -p "$run/work" "$run/home" "$run/drive" "$run/tmp"
  for entry in "$SRC"/* "$SRC"/.[!.]*; do
    base=$(basename "$entry")
    case "$base" in build | build-* | .git) continue ;; esac
    [ -e "$entry" ] && ln -s "$entry" "$run/work/$base"
  done
  ln -s "$BUILD" "$run/work/build"
  # What the blocks leave in the shell they were pasted into: a trap, or a
  # variable set or changed (those naming the configuration would have later
  # commands quietly use the blocks' scratch). Checked after the last block.
  {
    echo "set -e"
    echo "cd '$run/work'"
    echo "kvn_doc_shell() { trap -p; declare -F | grep -v ' kvn_doc_shell\$' || true; declare -p | grep -vE '^declare -[-a-zA-Z]* ($DOC_SHELL_OWN)(=|\$)' || true; }"
    echo 'kvn_doc_shell_before=$(kvn_doc_shell)'
  } >"$run/blocks.sh"
  extract "$doc" "$run/blocks.sh" "$name" >"$run/list"
  {
    echo "printf '@@ %s: the shell after its blocks\\n' '$name' >&2"
    echo 'if [ "$(kvn_doc_shell)" != "$kvn_doc_shell_before" ]; then'
    echo '  echo "they leave set: $(diff <(echo "$kvn_doc_shell_before") <(kvn_doc_shell) | grep "^[<>]" | cut -c1-200)" >&2'
    echo '  exit 1'
    echo 'fi'
  } >>"$run/blocks.sh"
  sed -n 's/^skip /skip /p' "$run/list"
  skipped=$((skipped + $(grep -c '^skip' "$run/list")))
  if ! grep -q '^run' "$run/list"; then
    continue
  fi
  display=()
  if [ -z "${DISPLAY:-}" ]; then display=(xvfb-run -a -s "-screen 0 1280x1024x24"); fi
  marker="$run"
  top_before=$(ls -A "$run/work")
  names_before=$(guarded_names)
  touch "$run/started"
  (cd "$run/work" && env -u SYSTEMDRIVE KVN_DOC_RUN="$marker" KVN_BUILD_DIR="$BUILD" HOME="$run/home" \
    XDG_CONFIG_HOME="$run/home/.config" XDG_DATA_HOME="$run/home/.local/share" \
    XDG_CACHE_HOME="$run/home/.cache" SYSTEMDRIVE="$run/drive" KVN_REGISTRY_FILE="$run/registry" \
    TMPDIR="$run/tmp" timeout -k 10 "$TIMEOUT" "${display[@]}" bash "$run/blocks.sh" \
    </dev/null >"$run/out" 2>&1)
  rc=$?
  left=""
  for _ in $(seq 100); do
    left=$(started_by "$marker")
    [ -z "$left" ] && break
    sleep 0.1
  done
  # The block that ran last is the one that failed.
  block=$(grep '^@@ ' "$run/out" | tail -1 | cut -c4-)
  if [ "$rc" -ne 0 ]; then
    why="exit status $rc"
    [ "$rc" -eq 124 ] && why="still running after ${TIMEOUT} s"
    echo "FAIL $block: $why; its output:"
    sed -n "/^@@ ${block//\//\\/}\$/,\$p" "$run/out" | tail -n 40 | sed 's/^/    /'
    failed=$((failed + 1))
  elif [ -n "$left" ]; then
    echo "FAIL $name: left running: $(ps -o pid=,args= -p "$(echo $left | tr ' ' ',')" 2>/dev/null)"
    failed=$((failed + 1))
  elif [ "$(ls -A "$run/work")" != "$top_before" ]; then
    echo "FAIL $name: its blocks leave at the top of the source tree:" \
      "$(comm -3 <(echo "$top_before") <(ls -A "$run/work") | tr -d "\t" | tr '\n' ' ')"
    failed=$((failed + 1))
  elif changed=$(
    comm -3 <(echo "$names_before") <(guarded_names) | tr -d '\t'
    guarded_written_since "$run/started"
  ) && [ -n "$changed" ]; then
    echo "FAIL $name: its blocks change what is not theirs: $(echo "$changed" | sort -u | head -10 | tr '\n' ' ')"
    failed=$((failed + 1))
  else
    echo "ok   $name ($(grep -c '^run' "$run/list") blocks)"
    passed=$((passed + 1))
  fi
  for pid in $left; do kill -KILL "$pid" 2>/dev/null; done
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]

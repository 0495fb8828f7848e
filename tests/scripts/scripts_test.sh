#!/bin/bash
# The scripts as a user with a shell of their own starts them, against
# stand-ins for the tools they call (each notes its name, its working folder
# and its arguments, and fails): with CDPATH set, through a link from
# another folder, by a relative path from another folder; the autostart
# entry for odd program paths and places; the screenshots' temporary folder
# when stopped.
#   scripts_test.sh SOURCE-DIR
set -u
SRC=$(cd -- "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
. "$SRC/tests/support/checks.sh"
export TMPDIR="$scratch/tmp"
mkdir -p "$TMPDIR"

# Stand-ins that note each call in $scratch/calls and fail; with
# KVN_TEST_HANG set, each first runs a program of its own and waits for it,
# noting both processes in that file.
mkdir -p "$scratch/stubs"
for tool in cmake ctest ninja xvfb-run clang-format clang++ apt-get sudo; do
  cat >"$scratch/stubs/$tool" <<EOF
#!/bin/sh
echo "$tool PWD=\$PWD \$*" >>"$scratch/calls"
if [ -n "\${KVN_TEST_HANG:-}" ]; then
  sleep 600 &
  echo "\$\$ \$!" >>"\$KVN_TEST_HANG"
  wait
fi
exit 99
EOF
  chmod +x "$scratch/stubs/$tool"
done
# Every package counts as installed.
printf '#!/bin/sh\nprintf installed\n' >"$scratch/stubs/dpkg-query"
chmod +x "$scratch/stubs/dpkg-query"
export PATH="$scratch/stubs:$PATH"

# A folder that CDPATH leads to: what runs from it notes DECOY.
decoy="$scratch/decoy"
mkdir -p "$decoy/scripts/lib" "$decoy/fuzz" "$decoy/build/bin"
for file in scripts/trayscreenshots.sh scripts/run-demo.sh scripts/lib/demo.sh scripts/lib/stop.sh scripts/lib/text.sh \
  build/bin/KVNSysTrayIcon; do
  printf '#!/bin/sh\necho "DECOY %s" >>"%s"\nexit 99\n' "$file" "$scratch/calls" >"$decoy/$file"
  chmod +x "$decoy/$file"
done

# A build whose GUI host notes its calls and writes a picture per scene; the
# scene "slow" makes a temporary folder of its own, notes that it runs and
# hangs.
fake="$scratch/fakebuild"
mkdir -p "$fake/bin"
cat >"$fake/bin/kvnguihost" <<EOF
#!/bin/sh
echo "kvnguihost PWD=\$PWD \$*" >>"$scratch/calls"
case "\$1" in
  --list) printf 'one  first scene\ntwo  second scene\n%s\n' "\${KVN_TEST_SCENES:-}" ;;
  --screenshot)
    [ "\$4" != slow ] || { mktemp -d -t kvnguihost-XXXXXX >/dev/null; echo "\$\$" >"$scratch/slow.pid"; exec sleep 600; }
    touch "\$2/\$4.png" ;;
esac
EOF
chmod +x "$fake/bin/kvnguihost"

# Where each script is taken from, however it is started: from the top of
# the source tree with CDPATH leading elsewhere, and through a link in
# another folder. A relative script path is taken from the top.
# name | the command line, from the top | a call that shows it worked in
# the source tree (calls and standard output)
mkdir -p "$scratch/links" "$scratch/elsewhere"
while IFS='|' read -r name command expected; do
  [ -n "$name" ] || continue
  expected=${expected//@SRC@/$SRC}
  read -ra words <<<"${command//@FAKE@/$fake}"
  words=("${words[@]//@OUT@/$scratch/shots}")
  ln -sf "$SRC/${words[0]}" "$scratch/links/kvn-$name"
  for how in cdpath link; do
    rm -f "$scratch/calls"
    if [ "$how" = cdpath ]; then
      out=$(cd "$SRC" && CDPATH="$decoy" DISPLAY=:99 timeout 60 sh "${words[@]}" 2>&1)
    else
      out=$(cd "$scratch/elsewhere" && DISPLAY=:99 timeout 60 sh "$scratch/links/kvn-$name" "${words[@]:1}" 2>&1)
    fi
    calls=$(cat "$scratch/calls" 2>/dev/null)
    case "$calls$out" in
      *DECOY*) false ;;
      *"$expected"*) true ;;
      *) false ;;
    esac
    expect "$name started with $how runs in the source tree" $? \
      "calls: $calls; output: $(echo "$out" | tail -3)"
  done
done <<'EOF'
build.sh|scripts/build.sh --sanitize none|cmake PWD=@SRC@ -S .
test.sh|scripts/test.sh -R none|xvfb-run PWD=@SRC@
format.sh|scripts/format.sh|clang-format PWD=@SRC@
check-format.sh|scripts/check-format.sh|clang-format PWD=@SRC@
fuzz-run.sh|fuzz/run.sh 1 wire|-S @SRC@ -B @SRC@/build-fuzz
run.sh|scripts/run.sh --help|Usage: scripts/run.sh
run-demo.sh|scripts/run-demo.sh --help|Usage: scripts/run.sh
run-plugin-demo.sh|scripts/run-plugin-demo.sh --help|Usage: scripts/run-plugin-demo.sh
screenshots.sh|scripts/screenshots.sh @OUT@ @FAKE@|kvnguihost PWD
EOF

# Stopped while a tool it started runs, a script stops the tool and all the
# tool started in its turn (a virtual display and the tests under it, say).
# script and its arguments | signal | sent to | exit status
while IFS='|' read -r command signal to status; do
  [ -n "$command" ] || continue
  read -ra words <<<"$command"
  hang="$scratch/hang.pids"
  rm -f "$hang"
  [ "$to" = group ] && set -m
  (cd "$scratch/elsewhere" && KVN_TEST_HANG="$hang" exec sh "$SRC/${words[0]}" "${words[@]:1}") \
    >"$scratch/hang.log" 2>&1 &
  script=$!
  set +m
  for _ in $(seq 300); do
    [ -s "$hang" ] && break
    sleep 0.1
  done
  started=$(cat "$hang" 2>/dev/null)
  if [ "$to" = group ]; then kill -"$signal" -- -"$script"; else kill -"$signal" "$script"; fi
  for _ in $(seq 100); do
    left=""
    for pid in $started; do kill -0 "$pid" 2>/dev/null && left="$left $pid"; done
    [ -z "$left" ] && ! kill -0 "$script" 2>/dev/null && break
    sleep 0.1
  done
  kill -0 "$script" 2>/dev/null && kill -KILL "$script"
  wait "$script"
  rc=$?
  [ -n "$started" ] && [ -z "$left" ] && [ "$rc" = "$status" ]
  expect "${words[0]} on SIG$signal to the $to stops what it started" $? \
    "started: ${started:-nothing}, left:${left:- nothing}, rc=$rc; $(tail -3 "$scratch/hang.log")"
  for pid in $left; do kill -KILL "$pid" 2>/dev/null; done
done <<'EOF'
scripts/build.sh --sanitize none|TERM|script|143
scripts/build.sh --sanitize none|INT|group|130
scripts/test.sh -R none|TERM|script|143
scripts/test.sh -R none|HUP|script|129
fuzz/run.sh 1 wire|TERM|script|143
.ci/run|TERM|script|143
EOF

# The shared stop, in dash and bash: the list of a shell's children holds
# only processes that still run (not the list's own, gone by the time it is
# used); a stop signals a child once, so that its own clean-up (here 2 s,
# which a second SIGTERM would cut short) gets its time; and a process whose
# start time is not the one listed is not signalled.
for shell in dash bash; do
  rm -f "$scratch/stop.log" "$scratch/stop.ready"
  # shellcheck disable=SC2016  # expanded by the shell under test
  out=$(timeout 60 "$shell" -c '. "$1/scripts/lib/stop.sh"
    sleep 600 &
    for entry in $(stop_children); do kill -0 "${entry%%:*}" 2>/dev/null || echo "listed, gone: $entry"; done
    sh -c "trap \"trap \\\"echo cut short >>\$2; exit 1\\\" TERM; sleep 2; echo done >>\$2; exit 0\" TERM
      touch \$2.ready; while :; do sleep 0.1; done" sh "$1" "$2" &
    cleaner=$!
    while [ ! -e "$2.ready" ]; do sleep 0.1; done
    stop_pids $(stop_children)
    sleep 600 &
    stale=$!
    stop_started $stale
    stop_pids "$stale:$((stop_started + 1))"
    kill -0 $stale 2>/dev/null || echo "a process not the one listed was signalled"
    stop_pids $stale' sh "$SRC" "$scratch/stop.log" 2>&1)
  [ -z "$out" ] && [ "$(cat "$scratch/stop.log" 2>/dev/null)" = done ]
  expect "stop.sh in $shell: lists live children only, gives a clean-up its time, signals only the one listed" $? \
    "$out; the child's clean-up: $(cat "$scratch/stop.log" 2>/dev/null)"
done

# CI runs every part of the README's test command, however long the first
# parts took (a clock where each reading is 11 minutes after the last, as in a
# fresh root), and a part that fails or cannot run fails the run, saying so.
# Stand-ins that succeed unless their command line matches KVN_TEST_FAIL.
ci="$scratch/ci"
mkdir -p "$ci/stubs"
for tool in cmake ctest; do
  cat >"$ci/stubs/$tool" <<EOF
#!/bin/sh
echo "$tool \$*" >>"$ci/calls"
case "$tool \$*" in \${KVN_TEST_FAIL:-no match}) exit 1 ;; esac
EOF
done
cat >"$ci/stubs/xvfb-run" <<'EOF'
#!/bin/sh
while [ $# -gt 0 ]; do case "$1" in -a) shift ;; -s) shift 2 ;; *) break ;; esac; done
exec "$@"
EOF
cat >"$ci/stubs/date" <<EOF
#!/bin/sh
[ "\$1" = +%s ] || exec /bin/date "\$@"
n=\$(cat "$ci/readings" 2>/dev/null || echo 0)
echo \$((n + 1)) >"$ci/readings"
echo \$((\$(/bin/date +%s) + 660 * n))
EOF
chmod +x "$ci/stubs"/*
# what fails | exit status | the calls hold | the output holds
while IFS='|' read -r fails status called says; do
  [ -n "$status" ] || continue
  rm -f "$ci/calls" "$ci/readings"
  out=$(cd "$scratch/elsewhere" && PATH="$ci/stubs:$PATH" KVN_TEST_FAIL="$fails" timeout 120 sh "$SRC/.ci/run" 2>&1)
  rc=$?
  calls=$(cat "$ci/calls" 2>/dev/null)
  [ "$rc" = "$status" ] && case "$calls" in *"$called"*) true ;; *) false ;; esac &&
    case "$out" in *"$says"*) true ;; *) false ;; esac && case "$out" in *"left out"*) false ;; *) true ;; esac
  expect ".ci/run with ${fails:-nothing} failing runs the ThreadSanitizer part or fails, saying so" $? \
    "rc=$rc; calls: $(echo "$calls" | tr '\n' ';'); output: $(echo "$out" | tail -3)"
done <<'EOF'
|0|ctest --test-dir build-tsan --output-on-failure -j 4 --timeout 300 -L threads|ThreadSanitizer part:
ctest --test-dir build-test*|1|ctest --test-dir build-tsan --output-on-failure -j 4 --timeout 300 -L threads|ThreadSanitizer part:
cmake -S . -B build-tsan*|1|cmake -S . -B build-tsan|its tests did not run
ctest --test-dir build-tsan*|1|ctest --test-dir build-tsan|ThreadSanitizer part:
EOF

# The autostart entry: its Exec line, read as a desktop reads it (the
# string's escapes, then the arguments, quoted or not, with their escapes;
# the program looked up as written, then %% made %), starts the program as
# it is; what an entry cannot hold, or what is no program, is refused and
# nothing is written. Prints the arguments, each ended by a NUL.
exec_of() {
  perl -ne '
    next unless s/^Exec=//; chomp;
    my %esc = (s => " ", n => "\n", t => "\t", r => "\r", "\\" => "\\");
    s/\\(.)/exists $esc{$1} ? $esc{$1} : "\\$1"/ge;
    my @argv;
    while (s/^ *(?=.)//) {
      if (s/^"((?:[^"`\$\\]|\\["`\$\\])*)"(?= |$)//) { (my $arg = $1) =~ s/\\(.)/$1/g; push @argv, $arg }
      elsif (s/^([^ \t"\x27\\<>~|&;\$*?#()`]+)(?= |$)//) { push @argv, $1 }
      else { print "NOT AN ARGUMENT: $_"; exit }
    }
    my $program = $argv[0];
    ($program =~ m{/} ? -x $program : grep { -x "$_/$program" } split /:/, $ENV{PATH})
      or do { print "NOT FOUND AS WRITTEN: $program"; exit };
    for (@argv) {
      (my $codes = $_) =~ s/%%//g; $codes =~ /%/ and do { print "FIELD CODE: $_"; exit };
      s/%%/%/g;
    }
    print map { "$_\0" } @argv' "$1"
}
# Starts what the entry $1 names; the program notes how it was started.
start_entry() {
  local argv
  mapfile -d '' argv < <(exec_of "$1")
  rm -f "$scratch/ran"
  KVN_TEST_RAN="$scratch/ran" "${argv[@]}" >/dev/null 2>&1
  cat "$scratch/ran" 2>/dev/null
}
# name | program (in the scratch folder; a trailing / makes a folder) |
# XDG_CONFIG_HOME | exit status
while IFS='|' read -r name program config status; do
  [ -n "$name" ] || continue
  home="$scratch/home-$name"
  rm -rf "$home" "$scratch/programs"
  mkdir -p "$home" "$scratch/programs"
  program=$(printf '%b' "$scratch/programs/$program")
  mkdir -p "$(dirname "$program")"
  case "$program" in
    */) mkdir -p "$program" ;;
    *) printf '#!/bin/sh\nprintf %%s "$0" >"$KVN_TEST_RAN"\n' >"$program" && chmod +x "$program" ;;
  esac
  config=${config//@HOME@/$home}
  entry_dir="$home/.config/autostart"
  [ "${config#/}" = "$config" ] || entry_dir="$config/autostart"
  out=$(cd "$scratch/elsewhere" && HOME="$home" XDG_CONFIG_HOME="$config" \
    sh "$SRC/scripts/install-trayicon-autostart.sh" --program "$program" 2>&1)
  rc=$?
  entry="$entry_dir/kavenna-trayicon.desktop"
  if [ "$status" = 0 ]; then
    [ "$rc" = 0 ] && [ "$(start_entry "$entry")" = "$program" ] && [ -z "$(ls -A "$scratch/elsewhere")" ]
    expect "autostart: $name" $? "rc=$rc, $out; Exec reads back as: $(exec_of "$entry" 2>&1 | tr '\0' ' ')"
  else
    [ "$rc" = "$status" ] && [ -z "$(find "$home" "$scratch/elsewhere" -mindepth 1 -type f)" ]
    expect "autostart: $name is refused, writing nothing" $? \
      "rc=$rc, $out; wrote: $(find "$home" "$scratch/elsewhere" -mindepth 1 -type f)"
  fi
done <<'EOF'
a plain path|KVNSysTrayIcon|@HOME@/.config|0
a percent sign|pct 100%u/KVNSysTrayIcon|@HOME@/.config|0
a percent sign, quotes and a dollar|50% "off" $x/KVNSysTrayIcon|@HOME@/.config|0
quotes, a dollar, a backquote, a backslash and spaces|a "b" $c `d` \\e  f/KVNSysTrayIcon|@HOME@/cfg|0
a relative XDG_CONFIG_HOME (the home's is used)|KVNSysTrayIcon|relative/config|0
a line break|line\nbreak/KVNSysTrayIcon|@HOME@/.config|1
a C1 control character|next\xc2\x85line/KVNSysTrayIcon|@HOME@/.config|1
a folder|a folder/|@HOME@/.config|1
EOF

# A folder in the entry's place is left as it is, on install and removal.
home="$scratch/home-folder-entry"
mkdir -p "$home/.config/autostart/kavenna-trayicon.desktop"
touch "$home/.config/autostart/kavenna-trayicon.desktop/inside"
printf '#!/bin/sh\n' >"$scratch/tray" && chmod +x "$scratch/tray"
for action in "--program $scratch/tray" --remove; do
  # shellcheck disable=SC2086  # the action's words
  out=$(HOME="$home" XDG_CONFIG_HOME="" sh "$SRC/scripts/install-trayicon-autostart.sh" $action 2>&1)
  rc=$?
  [ "$rc" = 1 ] && [ "$(cd "$home" && find . | sort | tr '\n' ' ')" = \
    ". ./.config ./.config/autostart ./.config/autostart/kavenna-trayicon.desktop ./.config/autostart/kavenna-trayicon.desktop/inside " ]
  expect "autostart ${action%% *}: a folder in the entry's place is refused and left" $? \
    "rc=$rc, $out; $(cd "$home" && find . | tr '\n' ' ')"
done

# Without a display, started by a relative path from another folder: it
# runs itself again under a virtual display (the stand-in runs the command
# as it is), and its folders are taken against the caller's folder.
# Like the real one, the stand-in makes a folder in the temporary folder,
# starts the display (here a process that notes itself and waits), runs the
# command and, when that ends, stops the display and removes its folder; a
# signal ends only its own shell.
cat >"$scratch/stubs/xvfb-run" <<EOF
#!/bin/sh
echo "xvfb-run PWD=\$PWD \$*" >>"$scratch/calls"
while [ \$# -gt 0 ]; do case "\$1" in -a) shift ;; -s) shift 2 ;; *) break ;; esac; done
dir=\$(mktemp -d -t xvfb-run.XXXXXX)
trap 'kill \$display; rm -rf "\$dir"' EXIT
sleep 600 &
display=\$!
echo "\$display" >>"$scratch/displays"
DISPLAY=:99 "\$@"
EOF
mkdir -p "$scratch/caller"
rm -f "$scratch/calls"
ln -sfn "$fake" "$scratch/caller/mybuild"
rel=$(realpath --relative-to="$scratch/caller" "$SRC/scripts/screenshots.sh")
out=$(cd "$scratch/caller" && env -u DISPLAY timeout 60 sh "$rel" shots mybuild 2>&1)
[ -f "$scratch/caller/shots/one.png" ] && [ -f "$scratch/caller/shots/two.png" ]
expect "screenshots.sh by a relative path from another folder writes into the caller's folder" $? \
  "$(echo "$out" | tail -3); $(ls "$scratch/caller")"

# Stopped during a scene, it stops the scene and leaves no temporary folder.
# signal | sent to | exit status
while read -r signal to status; do
  rm -f "$scratch/slow.pid"
  rm -rf "${TMPDIR:?}"/*
  [ "$to" = group ] && set -m
  KVN_TEST_SCENES="slow  hangs" DISPLAY=:99 sh "$SRC/scripts/screenshots.sh" "$scratch/shots" "$fake" \
    >"$scratch/stop.log" 2>&1 &
  shots=$!
  set +m
  for _ in $(seq 300); do
    [ -s "$scratch/slow.pid" ] && break
    sleep 0.1
  done
  scene=$(cat "$scratch/slow.pid" 2>/dev/null)
  if [ "$to" = group ]; then kill -"$signal" -- -"$shots"; else kill -"$signal" "$shots"; fi
  for _ in $(seq 100); do
    kill -0 "$shots" 2>/dev/null || break
    sleep 0.1
  done
  ! kill -0 "$shots" 2>/dev/null
  ended=$?
  [ "$ended" = 1 ] && kill -KILL "$shots"
  wait "$shots"
  rc=$?
  [ -n "$scene" ] && [ "$ended" = 0 ] && [ "$rc" = "$status" ] && ! kill -0 "$scene" 2>/dev/null \
    && [ -z "$(ls -A "$TMPDIR")" ]
  expect "screenshots.sh on SIG$signal to the $to: ends the scene and removes its folder" $? \
    "scene ${scene:-never ran}, ended within 10 s: $ended, rc=$rc, left: $(ls -A "$TMPDIR"); $(tail -3 "$scratch/stop.log")"
  [ -z "$scene" ] || kill -KILL "$scene" 2>/dev/null
done <<'EOF'
TERM script 143
INT group 130
QUIT group 131
EOF

# Without a display: stopped during a scene by a signal to the process the
# user started (or to its terminal's group), it stops the virtual display
# and everything under it, and leaves no temporary folder; a run to its end
# leaves none either, and takes "--" before its folders.
# signal (none: to its end) | sent to | exit status | options before the folders
while read -r signal to status options; do
  rm -f "$scratch/slow.pid" "$scratch/displays"
  rm -rf "${TMPDIR:?}"/*
  scenes="slow  hangs"
  [ "$signal" != none ] || scenes=""
  [ "$to" = group ] && set -m
  (cd "$scratch/caller" && KVN_TEST_SCENES="$scenes" KVN_TEST_SHOTS="$scratch" exec env -u DISPLAY \
    sh "$SRC/scripts/screenshots.sh" $options shots mybuild) >"$scratch/stop.log" 2>&1 &
  shots=$!
  set +m
  if [ "$signal" != none ]; then
    for _ in $(seq 300); do
      [ -s "$scratch/slow.pid" ] && break
      sleep 0.1
    done
    if [ "$to" = group ]; then kill -"$signal" -- -"$shots"; else kill -"$signal" "$shots"; fi
  fi
  for _ in $(seq 300); do
    [ -z "$(grep -lsz "^KVN_TEST_SHOTS=$scratch\$" /proc/[0-9]*/environ)" ] && [ -z "$(ls -A "$TMPDIR")" ] &&
      ! kill -0 "$shots" 2>/dev/null && break
    sleep 0.1
  done
  left=$(grep -lsz "^KVN_TEST_SHOTS=$scratch\$" /proc/[0-9]*/environ | cut -d/ -f3)
  kill -0 "$shots" 2>/dev/null && kill -KILL "$shots"
  wait "$shots"
  rc=$?
  for pid in $(cat "$scratch/displays" 2>/dev/null); do kill -0 "$pid" 2>/dev/null && left="$left $pid"; done
  [ -z "$left" ] && [ "$rc" = "$status" ] && [ -z "$(ls -A "$TMPDIR")" ] && [ -s "$scratch/displays" ]
  expect "screenshots.sh without a display, ${signal/none/run to its end} ${to}: stops all it started, leaves no folder" $? \
    "rc=$rc, left: $(ps -o pid=,args= -p "$(echo $left | tr ' ' ',')" 2>/dev/null | tr '\n' ';') folders: $(ls -A "$TMPDIR"); $(tail -3 "$scratch/stop.log")"
  for pid in $left; do kill -KILL "$pid" 2>/dev/null; done
done <<'EOF'
TERM script 143
HUP script 129
INT group 130
HUP group 129
none end 1 --
EOF

expect_summary

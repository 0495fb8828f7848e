# What a script started stops however the script ends; sourced, not run.
#   stop_traps FUNCTION  runs FUNCTION once when the script ends: on exit
#                        (set -e included), and on Ctrl-C (SIGINT, exit
#                        status 130), SIGTERM (143), SIGHUP (a closed
#                        terminal, 129), Ctrl-\ (SIGQUIT, 131) and SIGPIPE (a
#                        reader that went away, 141)
#   stop_children        prints the processes this shell started that still
#                        run, also one started so shortly before that its
#                        process was not yet recorded
#   stop_pids PID...     ends each process (SIGTERM, then SIGKILL after 30 s)
#                        and waits for it

stop_traps() {
  # shellcheck disable=SC2064  # the function's name is fixed now
  trap "$1" EXIT
  for stop_signal in INT:130 TERM:143 HUP:129 QUIT:131 PIPE:141; do
    # shellcheck disable=SC2064
    trap "trap - EXIT; $1; exit ${stop_signal#*:}" "${stop_signal%:*}"
  done
}

stop_children() {
  # Read from /proc: a child started with & is the shell's until it ends.
  grep -ls "^PPid:[[:space:]]*$$\$" /proc/[0-9]*/status 2>/dev/null | cut -d/ -f3 || true
}

stop_pids() {
  for stop_pid in "$@"; do
    kill -TERM "$stop_pid" 2>/dev/null || true
  done
  # A signal that comes just after a program was started can reach the
  # shell's copy of itself before the program runs, and be lost: SIGTERM goes
  # again each second, and after 30 s SIGKILL, so that a stop never waits for
  # ever.
  for stop_pid in "$@"; do
    stop_i=0
    while kill -0 "$stop_pid" 2>/dev/null; do
      stop_i=$((stop_i + 1))
      if [ $stop_i -ge 300 ]; then
        kill -KILL "$stop_pid" 2>/dev/null || true
        break
      fi
      [ $((stop_i % 10)) != 0 ] || kill -TERM "$stop_pid" 2>/dev/null || true
      sleep 0.1
    done
    wait "$stop_pid" 2>/dev/null || true
  done
}

# stop_group COMMAND [ARGUMENT...]: runs COMMAND in a process group of its
# own and waits for it (its exit status is stop_group's); stop_group_end
# ends that group whole (a COMMAND that runs others in its turn, a virtual
# display and the tests under it, say), which a stop of COMMAND's process
# alone would leave running. One at a time.
STOP_GROUP=""
stop_group() {
  setsid "$@" &
  STOP_GROUP=$!
  stop_status=0
  wait "$STOP_GROUP" || stop_status=$?
  STOP_GROUP=""
  return $stop_status
}

# Ends the group stop_group runs, and anything else this shell started:
# SIGTERM to each group (or to the process, before it has a group of its
# own), again each second, SIGKILL after 30 s; waits until the group is
# empty.
stop_group_end() {
  for stop_pid in $STOP_GROUP $(stop_children); do
    stop_i=0
    while kill -0 "-$stop_pid" 2>/dev/null || kill -0 "$stop_pid" 2>/dev/null; do
      if [ $stop_i -ge 300 ]; then
        kill -KILL "-$stop_pid" 2>/dev/null || kill -KILL "$stop_pid" 2>/dev/null || true
        break
      fi
      if [ $((stop_i % 10)) = 0 ]; then
        kill -TERM "-$stop_pid" 2>/dev/null || kill -TERM "$stop_pid" 2>/dev/null || true
      fi
      stop_i=$((stop_i + 1))
      sleep 0.1
    done
    wait "$stop_pid" 2>/dev/null || true
  done
  STOP_GROUP=""
}

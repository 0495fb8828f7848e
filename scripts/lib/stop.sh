# What a script started stops however the script ends; sourced, not run.
#   stop_traps FUNCTION  runs FUNCTION once when the script ends: on exit
#                        (set -e included), and on Ctrl-C (SIGINT, exit
#                        status 130), SIGTERM (143), SIGHUP (a closed
#                        terminal, 129), Ctrl-\ (SIGQUIT, 131) and SIGPIPE (a
#                        reader that went away, 141)
#   stop_children        prints the processes this shell started that still
#                        run, also one started so shortly before that its
#                        process was not yet recorded, each as PID:START (its
#                        start time)
#   stop_pids PID[:START]...
#                        ends each process (SIGTERM, then SIGKILL after 30 s)
#                        and waits for it
#   stop_started PID     sets stop_started to the start time of PID (empty
#                        when it is gone)
#   stop_same PID START  succeeds while PID is the process that started at
#                        START
# A process is signalled only while it is still the one listed (the same
# start time): a number that ended long ago may belong to another process by
# then.

stop_traps() {
  # shellcheck disable=SC2064  # the function's name is fixed now
  trap "$1" EXIT
  for stop_signal in INT:130 TERM:143 HUP:129 QUIT:131 PIPE:141; do
    # shellcheck disable=SC2064
    trap "trap - EXIT; $1; exit ${stop_signal#*:}" "${stop_signal%:*}"
  done
}

stop_started() {
  stop_started=""
  { read -r stop_line <"/proc/$1/stat"; } 2>/dev/null || return 0
  # The command's name, in parentheses, may hold spaces: the fields after
  # its closing one are counted, the start time being the 20th (the
  # function's own arguments change, not the caller's).
  # shellcheck disable=SC2086  # the fields, one word each
  set -- ${stop_line##*) }
  stop_started=${20}
}

stop_same() {
  stop_started "$1"
  [ -n "$stop_started" ] && [ "$stop_started" = "$2" ]
}

stop_children() {
  # Read from /proc: a child started with & is the shell's until it ends.
  # This command substitution's own process, which ends before the list is
  # used, is left out.
  { read -r stop_self _ </proc/self/stat; } 2>/dev/null || stop_self=""
  for stop_stat in /proc/[0-9]*/stat; do
    { read -r stop_line <"$stop_stat"; } 2>/dev/null || continue
    # shellcheck disable=SC2086  # the fields, one word each
    set -- ${stop_line##*) }
    stop_pid=${stop_stat#/proc/}
    stop_pid=${stop_pid%/stat}
    [ "$2" = "$$" ] && [ "$stop_pid" != "$stop_self" ] && echo "$stop_pid:${20}"
  done
  true
}

# Succeeds while PID is still a copy of this shell that has not started its
# program yet: a signal that comes then can reach the copy's handlers and
# be lost, so it goes again.
stop_is_copy() {
  cmp -s "/proc/$1/cmdline" "/proc/$$/cmdline" 2>/dev/null &&
    [ "$(readlink "/proc/$1/exe" 2>/dev/null)" = "$(readlink "/proc/$$/exe" 2>/dev/null)" ]
}

# stop_end GROUP PID[:START]...: ends the process group GROUP (empty for
# none) and the processes: SIGTERM to all at once; again only to one that
# had not started its program yet (see stop_is_copy) or has started it
# since, so that a program's own clean-up gets its time; SIGKILL to what is
# left after 30 s. Waits until they are gone.
stop_end() {
  stop_group_pid=$1
  shift
  # Each entry: KIND:PID:START:COPY, KIND g for the group, p for a process.
  stop_list=""
  stop_waits=""
  for stop_item in ${stop_group_pid:+g:$stop_group_pid} "$@"; do
    case "$stop_item" in
      g:*) stop_kind=g; stop_item=${stop_item#g:} ;;
      *) stop_kind=p ;;
    esac
    stop_pid=${stop_item%%:*}
    stop_started "$stop_pid"
    case "$stop_item" in
      *:*) [ "$stop_started" = "${stop_item#*:}" ] || stop_started="" ;;
    esac
    if [ -z "$stop_started" ]; then
      # Gone: a group may still have members (its number stays theirs).
      if [ "$stop_kind" = g ] && kill -0 "-$stop_pid" 2>/dev/null; then
        stop_list="$stop_list g:$stop_pid::0"
      fi
      continue
    fi
    stop_copy=0
    stop_is_copy "$stop_pid" && stop_copy=1
    stop_list="$stop_list $stop_kind:$stop_pid:$stop_started:$stop_copy"
    stop_waits="$stop_waits $stop_pid"
  done
  stop_signal=TERM
  stop_i=0
  while [ -n "$stop_list" ]; do
    stop_left=""
    for stop_item in $stop_list; do
      stop_kind=${stop_item%%:*}
      stop_rest=${stop_item#*:}
      stop_pid=${stop_rest%%:*}
      stop_rest=${stop_rest#*:}
      stop_start=${stop_rest%:*}
      stop_copy=${stop_rest##*:}
      # Still there, and still the one listed; a group while it has members
      # and its number is no other process's.
      stop_alive=0
      if [ -n "$stop_start" ] && stop_same "$stop_pid" "$stop_start"; then
        stop_alive=1
      elif [ "$stop_kind" = g ] && [ -z "$stop_started" ] && kill -0 "-$stop_pid" 2>/dev/null; then
        stop_alive=1
      fi
      [ "$stop_alive" = 1 ] || continue
      stop_now=""
      if [ "$stop_i" = 0 ] || [ "$stop_signal" = KILL ]; then
        stop_now=$stop_signal
      elif [ "$stop_copy" = 1 ] && [ $((stop_i % 10)) = 0 ]; then
        # A copy of this shell, or one that started its program since.
        stop_now=TERM
        stop_is_copy "$stop_pid" || stop_copy=0
      fi
      if [ -n "$stop_now" ]; then
        if [ "$stop_kind" = g ]; then
          kill "-$stop_now" "-$stop_pid" 2>/dev/null || kill "-$stop_now" "$stop_pid" 2>/dev/null || true
        else
          kill "-$stop_now" "$stop_pid" 2>/dev/null || true
        fi
      fi
      stop_left="$stop_left $stop_kind:$stop_pid:$stop_start:$stop_copy"
    done
    stop_list=$stop_left
    [ -n "$stop_list" ] || break
    [ "$stop_signal" != KILL ] || break
    stop_i=$((stop_i + 1))
    [ "$stop_i" -lt 300 ] || stop_signal=KILL
    sleep 0.1
  done
  # The children's end is collected (their numbers freed).
  for stop_pid in $stop_waits; do
    wait "$stop_pid" 2>/dev/null || true
  done
}

stop_pids() {
  stop_end "" "$@"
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

# Ends the group stop_group runs, and anything else this shell started, all
# at once (see stop_end); waits until the group is empty.
stop_group_end() {
  # shellcheck disable=SC2046  # process ids, one word each
  stop_end "$STOP_GROUP" $(stop_children)
  STOP_GROUP=""
}

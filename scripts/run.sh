#!/bin/sh
# The main job: the mailbox-to-folder demonstration against the simulated
# server (scripts/run-demo.sh; --help tells its options).
set -eu
# Found through links, whatever CDPATH says.
unset CDPATH
exec sh "$(dirname -- "$(readlink -f -- "$0")")/run-demo.sh" "$@"

#!/bin/sh
# The main job: the mailbox-to-folder demonstration against the simulated
# server (scripts/run-demo.sh; --help tells its options).
set -eu
exec sh "$(dirname "$0")/run-demo.sh" "$@"

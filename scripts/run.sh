#!/bin/sh
# The main job: the mailbox-to-folder demonstration against the simulated server.
set -eu
cd "$(dirname "$0")/.."
exec scripts/run-demo.sh "$@"

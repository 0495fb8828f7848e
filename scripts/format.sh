#!/bin/sh
# Puts every C++ source of the tree in the tree's one style (.clang-format).
set -eu
case "${1:-}" in
  -h|--help) sed -n '2,2p' "$0" | sed 's/^# \{0,1\}//'; echo "Usage: scripts/format.sh (no options)"; exit 0 ;;
  "") ;;
  *) echo "format.sh: unknown option $1 (it takes none; see --help)" >&2; exit 2 ;;
esac
# The source tree, found through links, whatever CDPATH says.
unset CDPATH
cd -- "$(dirname -- "$(readlink -f -- "$0")")/.."
. scripts/lib/sources.sh
tree_sources | xargs clang-format -i

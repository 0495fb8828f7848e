#!/bin/sh
# Checks that every C++ source of the tree is in the tree's one style
# (.clang-format). scripts/format.sh puts them in it.
set -eu
case "${1:-}" in
  -h|--help) sed -n '2,3p' "$0" | sed 's/^# \{0,1\}//'; echo "Usage: scripts/check-format.sh (no options)"; exit 0 ;;
  "") ;;
  *) echo "check-format.sh: unknown option $1 (it takes none; see --help)" >&2; exit 2 ;;
esac
# The source tree, found through links, whatever CDPATH says.
unset CDPATH
cd -- "$(dirname -- "$(readlink -f -- "$0")")/.."
if ! command -v clang-format >/dev/null 2>&1; then
  echo "check-format: clang-format is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
. scripts/lib/sources.sh
files=$(tree_sources)
# shellcheck disable=SC2086
clang-format --dry-run --Werror $files

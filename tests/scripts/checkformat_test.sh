#!/bin/bash
# The style check and the formatter in a tree without git (an unpacked
# archive, a fresh machine without git) beside build folders: only the
# tree's own sources count, never what a build generated, wherever the
# build folder is and whatever its name.
#   checkformat_test.sh SOURCE-DIR
set -u
SRC=$(cd -- "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
. "$SRC/tests/support/checks.sh"

# A tree of the scripts and the style, one formatted source, and a build
# folder of each kind holding a generated source that is not formatted.
tree="$scratch/tree"
mkdir -p "$tree/scripts/lib" "$tree/kvnservices"
cp "$SRC/scripts/check-format.sh" "$SRC/scripts/format.sh" "$tree/scripts/"
cp "$SRC/scripts/lib/sources.sh" "$tree/scripts/lib/"
cp "$SRC/.clang-format" "$tree/"
printf 'int Answer()\n{\n    return 42;\n}\n' >"$tree/kvnservices/answer.cpp"
unformatted='namespace {   int  x=1 ;}'
for build in build build-tsan out/of/tree/build "my build"; do
  mkdir -p "$tree/$build/generated"
  : >"$tree/$build/CMakeCache.txt"
  printf '%s\n' "$unformatted" >"$tree/$build/generated/resources.cpp"
done
# No git above the scratch folder may claim the tree.
export GIT_CEILING_DIRECTORIES="$scratch"

out=$(sh "$tree/scripts/check-format.sh" 2>&1)
expect "generated sources of build folders are not checked" $? "$out"

printf '%s\n' "$unformatted" >"$tree/kvnservices/bad.cpp"
out=$(sh "$tree/scripts/check-format.sh" 2>&1)
status=$?
[ "$status" -ne 0 ] && printf '%s' "$out" | grep -q 'kvnservices/bad.cpp'
expect "a source of the tree that is not formatted fails the check, named" $? "status $status: $out"

out=$(sh "$tree/scripts/format.sh" 2>&1)
status=$?
generated_kept=0
for build in build build-tsan out/of/tree/build "my build"; do
  [ "$(cat "$tree/$build/generated/resources.cpp")" = "$unformatted" ] || generated_kept=1
done
[ "$status" -eq 0 ] && [ "$generated_kept" -eq 0 ] && sh "$tree/scripts/check-format.sh" >/dev/null 2>&1
expect "the formatter formats the tree's sources and leaves the builds' alone" $? "status $status: $out"

expect_summary

#!/bin/sh
# Puts every C++ source of the tree in the tree's one style (.clang-format).
set -eu
cd "$(dirname "$0")/.."
git ls-files '*.cpp' '*.h' | xargs clang-format -i

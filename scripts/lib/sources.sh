# The tree's C++ sources; sourced, not run.
#   tree_sources   prints them, one per line, relative to the working folder
#                  (the tree's root): what git tracks in a clone; in a tree
#                  without git, every source but those of .git and of the
#                  build folders (any folder holding a CMakeCache.txt), so
#                  that what a build generates is never taken for the tree's

tree_sources() {
  if command -v git >/dev/null 2>&1 && git rev-parse --git-dir >/dev/null 2>&1; then
    git ls-files '*.cpp' '*.h'
  else
    find . -type d \( -name .git -o -exec test -e '{}/CMakeCache.txt' ';' \) -prune \
      -o -type f \( -name '*.cpp' -o -name '*.h' \) -print | sed 's|^\./||' | LC_ALL=C sort
  fi
}

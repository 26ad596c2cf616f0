#!/usr/bin/env bash
# Fails when a C++ file of the repository differs from what clang-format makes of it
# (.clang-format at the root). `bash scripts/check-format.sh --fix` rewrites them instead.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h')
# Each clang-format release lays some constructs out a little differently: the layout is that of
# the release Debian 12 ships. Another release (Debian 13's, unstable's) says so and checks nothing.
layout_version=14
version=$(clang-format --version | sed -n 's/.*clang-format version \([0-9]*\).*/\1/p')
if [ "$version" != "$layout_version" ]; then
  echo "check-format.sh: SKIP: clang-format $version here; the layout is clang-format" \
       "$layout_version's (Debian 12)"
  exit 0
fi
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
if ! clang-format --dry-run --Werror "${files[@]}"; then
  echo "check-format.sh: the files above differ from clang-format's layout;" \
       "bash scripts/check-format.sh --fix rewrites them" >&2
  exit 1
fi
echo "check-format.sh: ${#files[@]} files as clang-format lays them out"

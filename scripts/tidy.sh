#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy at the top of the tree) over every native source
# of the build's compile database, in parallel; extra arguments go to
# run-clang-tidy (a regular expression of files, -fix, ...).
#   scripts/tidy.sh                  every source of the build
#   scripts/tidy.sh 'src/j2534/'     the sources whose path matches
# Needs a configured build (QUORVANE_BUILD_DIR, default build/, whose
# compile_commands.json the build writes) and clang-tidy 16 or newer: the
# older ones cannot read g++ 12's std::expected (apt-get install clang-tidy-16).
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUORVANE_BUILD_DIR:-$top/build}"
[[ -f "$build/compile_commands.json" ]] || {
  echo "[tidy] no $build/compile_commands.json: configure the build first (scripts/build.sh)" >&2
  exit 2
}
runner=""
for v in 19 18 17 16; do
  if command -v "run-clang-tidy-$v" >/dev/null && command -v "clang-tidy-$v" >/dev/null; then
    runner="run-clang-tidy-$v"
    tidy="clang-tidy-$v"
    break
  fi
done
[[ -n "$runner" ]] || {
  echo "[tidy] clang-tidy 16 or newer is missing: apt-get install clang-tidy-16" >&2
  exit 2
}
# The compile database holds g++'s flags. Clang spells the standard c++2b, and
# until it claims the C++20 concepts value that libstdc++ 12's <expected>
# checks for (it implements what that header uses), it is told so.
exec "$runner" -clang-tidy-binary "$(command -v "$tidy")" -p "$build" -quiet -j "$(nproc)" \
  -extra-arg=-std=c++2b -extra-arg=-Wno-builtin-macro-redefined -extra-arg=-D__cpp_concepts=202002L \
  "${@:-$top/(src|packages/passrelay/src|packages/passrelay/tests|packages/decimal|tools|bench)/}"

#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test suite:
# native (GoogleTest through CTest, including the end-to-end tests of the real
# program under Xvfb), the interface (Vitest) and the built page in Chromium
# (Vitest driving playwright-core). Ends with one line
# "N passed, N failed, N skipped" over all suites.
set -uo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${QUORVANE_BUILD_DIR:-$top/build}"
export QUORVANE_BUILD_DIR="$build"
results="$build/test-results"

"$top/scripts/setup.sh" || { echo "setup failed"; echo "0 passed, 1 failed"; exit 1; }
if ! "$top/scripts/build.sh"; then
  echo "build failed"
  echo "0 passed, 1 failed"
  exit 1
fi
rm -rf "$results" && mkdir -p "$results"

# The house formatting and the interface's lint rules first: quick, and a
# failure names the command that shows or fixes it.
echo "== formatting (clang-format, Prettier)"
if ! "$top/scripts/format.sh" --check; then
  echo "formatting differs: run scripts/format.sh" > "$results/format.failed"
fi
echo "== lint (ESLint)"
if ! (cd "$top/ui" && npx eslint --max-warnings 0 .); then
  echo "lint rules broken: run (cd ui && npm run lint) to list them; (cd ui && npx eslint --fix .) fixes some" \
    > "$results/lint.failed"
fi

jobs="$(nproc)"
echo "== native and end-to-end tests (ctest)"
# Two of ctest's slots per core: most unit tests wait on processes, sockets
# and displays of their own; a case with a real window and page takes two
# (PROCESSORS), and those start first (COST), before the short ones.
ctest --test-dir "$build" -j "$((2 * jobs))" --output-on-failure --timeout 600 \
  --output-junit "$results/ctest.xml" 2>&1 | tail -n 200
echo "== interface tests (vitest)"
# One worker per core: vitest's default leaves one core to its main process,
# which mostly waits: on two cores the suite ran on one worker.
(cd "$top/ui" && npx vitest run --maxWorkers="$jobs" --reporter=default --reporter=json \
  --outputFile.json="$results/vitest.json" 2>&1 | tail -n 60)

echo "== browser tests (the built page in Chromium)"
(cd "$top/ui" && QUORVANE_UI_DIST="$build/ui-dist" npx vitest run -c vitest.browser.config.ts \
  --reporter=default --reporter=json --outputFile.json="$results/browser.json" 2>&1 | tail -n 40)

/usr/bin/python3 "$top/scripts/summarize.py" "$results"

#!/usr/bin/env bash
# Configures and builds everything (native targets and the embedded interface).
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUORVANE_BUILD_DIR:-$top/build}"
# One compiler process of the larger translation units takes up to about
# 700 MB; on a machine that is short of memory, fewer parallel jobs finish
# sooner than many that push each other out. QUORVANE_BUILD_JOBS overrides.
jobs="${QUORVANE_BUILD_JOBS:-}"
if [[ -z "$jobs" ]]; then
  cores="$(nproc)"
  avail_mb="$(awk '/^MemAvailable:/ { print int($2 / 1024) }' /proc/meminfo 2>/dev/null || echo 0)"
  by_memory=$(( avail_mb / 700 ))
  jobs=$(( cores + 2 ))
  (( by_memory < jobs )) && jobs=$by_memory
  (( jobs < 1 )) && jobs=1
fi
# CI (CI=true) builds without debug information: it is about a third of the
# compiler's time and nobody debugs a CI build; the optimisation stays the one
# a developer's RelWithDebInfo build has, so CI tests the same code.
# A build folder that is already configured keeps its configuration: run.sh
# after a CI build (or inside one, as its test does) rebuilds nothing.
# CI also compiles in unity batches (QUORVANE_UNITY_BUILD): it builds from
# scratch, where a batch parses the large headers once for several files; a
# developer's build keeps one unit per file, so an edit recompiles only that
# file. And CI compiles the test programs' own sources at -O1
# (QUORVANE_TESTS_O1); the code under test keeps -O2. The benchmarks, which no
# test runs, stay out of its default target (QUORVANE_BUILD_BENCH=OFF;
# bench/run builds them when asked).
if [[ "${CI:-}" == "true" ]]; then
  type=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG"
    -DQUORVANE_UNITY_BUILD=ON -DQUORVANE_TESTS_O1=ON -DQUORVANE_BUILD_BENCH=OFF)
elif [[ -f "$build/CMakeCache.txt" ]]; then
  type=()
else
  type=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
fi
# Warnings fail the build here and in CI (QUORVANE_WERROR=OFF turns that off
# for a compiler newer than the one the tree is tested with). Set once, when
# the folder is configured, like the build type: run.sh's test runs this in the
# sanitized folder, which keeps warnings as warnings, and switching the flag
# there recompiled the whole tree in the middle of the sanitizer's run.
# QUORVANE_E2E_UPDATE_PORT moves the end-to-end tests' loopback update server
# (default 47613), so that two test runs can share a machine.
port=()
[[ -n "${QUORVANE_E2E_UPDATE_PORT:-}" ]] && port=(-DQUORVANE_E2E_UPDATE_PORT="$QUORVANE_E2E_UPDATE_PORT")
werror=()
if [[ -n "${QUORVANE_WERROR:-}" ]]; then
  werror=(-DQUORVANE_WERROR="$QUORVANE_WERROR")
elif [[ ! -f "$build/CMakeCache.txt" ]]; then
  werror=(-DQUORVANE_WERROR=ON)
fi
cmake -S "$top" -B "$build" -G Ninja "${type[@]}" "${port[@]}" "${werror[@]}" >/dev/null
ninja -C "$build" -j "$jobs"

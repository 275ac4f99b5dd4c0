#!/bin/bash
# Runs the shell benchmark under a private Xvfb for each channel (with the
# web-process extension, and without it: the script calls the shell falls back
# to) and frame kind. Usage: bench/shell/run.sh [build-dir]
# FORM=json sends lists of frame records instead of packed columns.
set -euo pipefail
build=${1:-build}
bin="$build/bench/shell/qv_bench_shell"
[ -x "$bin" ] || { echo "missing $bin (build the bench target first)"; exit 1; }
for d in $(seq 90 140); do [ -e /tmp/.X$d-lock ] || { disp=$d; break; }; done
setsid Xvfb :$disp -screen 0 1920x1280x24 -nolisten tcp >/dev/null 2>&1 &
xpid=$!
trap 'kill -- -$xpid 2>/dev/null || kill $xpid 2>/dev/null || true' EXIT
for _ in $(seq 50); do [ -e /tmp/.X11-unix/X$disp ] && break; sleep 0.1; done
export DISPLAY=:$disp
for kind in classic fd; do
  for channel in ${CHANNELS:-binary packed}; do
    "$bin" --form "${FORM:-columns}" --channel "$channel" --kind "$kind" --batches "${BATCHES:-300}"
  done
done

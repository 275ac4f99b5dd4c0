#!/bin/bash
# Runs a command under a private Xvfb display; exits 77 (skip) without Xvfb.
# Xvfb picks a free display itself and reports it (-displayfd) once it takes
# connections. With -displayfd it writes no lock file, so two servers starting
# at the same moment can pick the same number: starts take turns (a lock held
# until the server has reported), so commands side by side never share one.
set -u
command -v Xvfb >/dev/null || { echo "Xvfb missing: skipped"; exit 77; }
report="$(mktemp)"
exec {turn}>>/tmp/quorvane-xvfb-start.lock
flock "$turn"
setsid Xvfb -displayfd 3 -screen 0 1920x1280x24 -nolisten tcp 3>"$report" {turn}>&- >/dev/null 2>&1 &
xpid=$!
trap 'kill -- -$xpid 2>/dev/null || kill $xpid 2>/dev/null; rm -f "$report"' EXIT
# Only a hang takes three minutes; a busy machine can take seconds.
deadline=$((SECONDS + 180))
until grep -q $'^[0-9]\+$' "$report" 2>/dev/null; do
  kill -0 "$xpid" 2>/dev/null || { echo "Xvfb did not start"; exit 1; }
  ((SECONDS < deadline)) || { echo "Xvfb did not report a display"; exit 1; }
  sleep 0.05
done
exec {turn}>&-
DISPLAY=":$(head -n 1 "$report")" "$@"

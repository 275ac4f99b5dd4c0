#!/bin/bash
# Runs a command under a private Xvfb display; exits 77 (skip) without Xvfb.
set -u
command -v Xvfb >/dev/null || { echo "Xvfb missing: skipped"; exit 77; }
disp=
for d in $(seq 150 250); do
  [ -e /tmp/.X$d-lock ] || [ -e /tmp/.X11-unix/X$d ] || { disp=$d; break; }
done
[ -n "$disp" ] || { echo "no free display number"; exit 1; }
setsid Xvfb :$disp -screen 0 1920x1280x24 -nolisten tcp >/dev/null 2>&1 &
xpid=$!
trap 'kill -- -$xpid 2>/dev/null || kill $xpid 2>/dev/null' EXIT
for _ in $(seq 100); do [ -e /tmp/.X11-unix/X$disp ] && break; sleep 0.05; done
DISPLAY=:$disp "$@"

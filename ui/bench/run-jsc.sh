#!/bin/sh
# Bundles one benchmark entry with Vite and runs it in JavaScriptCore, the
# engine of the window's web view (the `jsc` shell of Debian's
# libjavascriptcoregtk-4.0-bin, the same WebKit release as the window's):
#   bench/run-jsc.sh [jsc options] bench/<folder>/<entry>.ts [arguments]
# jsc options come first, e.g. --sample for the sampling profiler's report.
# JSC=<path> picks another shell.
set -eu
cd "$(dirname "$0")/.."
jsc=${JSC:-/usr/bin/jsc}
if ! [ -x "$jsc" ]; then
  echo "run-jsc.sh: no JavaScriptCore shell at $jsc; install Debian's libjavascriptcoregtk-4.0-bin (apt-get install libjavascriptcoregtk-4.0-bin)" >&2
  exit 2
fi
opts=
while [ $# -gt 0 ]; do
  case $1 in
    --*) opts="$opts $1"; shift ;;
    *) break ;;
  esac
done
if [ $# -lt 1 ]; then
  echo "usage: bench/run-jsc.sh [jsc options] bench/<folder>/<entry>.ts [arguments]" >&2
  exit 2
fi
entry=$1
shift
# Inside ui/ so that Vite and the packages resolve.
out=$(mktemp -d "$PWD/node_modules/.bench-jsc.XXXXXX")
trap 'rm -rf "$out"' EXIT
node bench/jsc/build.mjs "$entry" "$out"
cat bench/jsc/prelude.js "$out/$(basename "$entry" .ts).js" >"$out/run.mjs"
# shellcheck disable=SC2086 # the options are separate words
"$jsc" $opts -m "$out/run.mjs" -- "$@"

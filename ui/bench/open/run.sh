#!/bin/sh
# Bundles the open benchmark with Vite and runs it: bench/open/run.sh [lines]
set -eu
cd "$(dirname "$0")/../.."
# Inside ui/ so the bundle resolves the packages it leaves external.
out=$(mktemp -d "$PWD/node_modules/.bench-open.XXXXXX")
trap 'rm -rf "$out"' EXIT
npx vite build --ssr bench/open/open-bench.ts --outDir "$out" --logLevel error >/dev/null
node "$out/open-bench.js" "$@"

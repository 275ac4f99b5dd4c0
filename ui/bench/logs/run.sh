#!/bin/sh
# Bundles the candump benchmark with Vite and runs it: bench/logs/run.sh [lines]
set -eu
cd "$(dirname "$0")/../.."
# Inside ui/ so the bundle resolves the packages it leaves external.
out=$(mktemp -d "$PWD/node_modules/.bench-logs.XXXXXX")
trap 'rm -rf "$out"' EXIT
npx vite build --ssr bench/logs/candump-bench.ts --outDir "$out" --logLevel error >/dev/null
node "$out/candump-bench.js" "$@"

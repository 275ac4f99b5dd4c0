#!/bin/sh
# Bundles one benchmark entry with Vite and runs it under Node:
#   bench/run-node.sh bench/<folder>/<entry>.ts [arguments]
set -eu
cd "$(dirname "$0")/.."
entry=$1
shift
# Inside ui/ so the bundle resolves the packages it leaves external.
out=$(mktemp -d "$PWD/node_modules/.bench.XXXXXX")
trap 'rm -rf "$out"' EXIT
npx vite build --ssr "$entry" --outDir "$out" --logLevel error >/dev/null
node "$out/$(basename "$entry" .ts).js" "$@"

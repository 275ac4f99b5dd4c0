#!/bin/sh
# Bundles the PDF report benchmark with Vite and runs it: bench/pdf/run.sh [records]
set -eu
cd "$(dirname "$0")/../.."
out=$(mktemp -d "$PWD/node_modules/.bench-pdf.XXXXXX")
trap 'rm -rf "$out"' EXIT
npx vite build --ssr bench/pdf/pdf-bench.ts --outDir "$out" --logLevel error >/dev/null
node "$out/pdf-bench.js" "$@"

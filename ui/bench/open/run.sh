#!/bin/sh
# Bundles the open benchmark with Vite and runs it: bench/open/run.sh [lines]
exec "$(dirname "$0")/../run-node.sh" bench/open/open-bench.ts "$@"

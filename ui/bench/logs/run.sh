#!/bin/sh
# Bundles the candump benchmark with Vite and runs it: bench/logs/run.sh [lines]
exec "$(dirname "$0")/../run-node.sh" bench/logs/candump-bench.ts "$@"

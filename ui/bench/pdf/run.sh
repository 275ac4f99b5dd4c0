#!/bin/sh
# Bundles the PDF report benchmark with Vite and runs it: bench/pdf/run.sh [records]
exec "$(dirname "$0")/../run-node.sh" bench/pdf/pdf-bench.ts "$@"

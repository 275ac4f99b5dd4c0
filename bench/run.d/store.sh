#!/bin/bash
# bench/run part "store": bytes per stored frame in the store's columns, for
# 5,000,000 classic 8-byte frames appended in live batches of 4,096
# (ui/bench/core/storeBytes.ts). One run: the figure does not vary.
#   store.sh <build-dir> <work-dir> <runs>
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
if [ ! -d "$top/ui/node_modules" ] || ! command -v node >/dev/null 2>&1; then
  echo "[bench/run] no ui/node_modules or no node: store skipped" >&2
  exit 0
fi
line=$(cd "$top/ui" && sh bench/run-node.sh bench/core/storeBytes.ts 5000000 8)
echo "[bench/run] store: $line" >&2
per=$(sed -n 's/.*bytes_per_frame=\([^ ]*\).*/\1/p' <<<"$line")
path="bytes per stored frame in the store's columns, 5 M classic 8-byte frames"
printf 'row\t%s\tours\tbytes/frame\t%s\t1\n' "$path" "$per"
printf 'target\t%s\t-\tmost\t24\tat most 24 bytes/frame\n' "$path"

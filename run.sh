#!/usr/bin/env bash
# Installs what is missing, builds, and starts Quorvane.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$top/scripts/setup.sh"
"$top/scripts/build.sh"
exec "${QUORVANE_BUILD_DIR:-$top/build}/quorvane" "$@"

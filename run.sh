#!/usr/bin/env bash
# Installs what is missing, builds, and starts Quorvane. Arguments go to the
# program; QUORVANE_BUILD_DIR moves the build (default: build/).
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${QUORVANE_BUILD_DIR:-$top/build}"
export QUORVANE_BUILD_DIR="$build"
"$top/scripts/setup.sh"
"$top/scripts/build.sh"
exec "$build/src/app/quorvane" "$@"

#!/usr/bin/env bash
# Applies the house formatting: clang-format (.clang-format) to the C and C++
# sources, Prettier (ui/.prettierrc.json) to the interface's sources.
#   scripts/format.sh          rewrites what differs
#   scripts/format.sh --check  changes nothing; lists what differs and exits 1
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$top"
check=0
[[ "${1:-}" == "--check" ]] && check=1

mapfile -t native < <(git ls-files -- '*.cpp' '*.hpp' '*.c' '*.h' ':!:ui/**')
status=0
if ((check)); then
  # --dry-run prints a warning per file that would change.
  out="$(printf '%s\0' "${native[@]}" | xargs -0 -P "$(nproc)" -n 40 clang-format --dry-run 2>&1 |
    sed -n 's/^\(.*\):[0-9]*:[0-9]*: warning: code should be clang-formatted.*/\1/p' | sort -u)"
  if [[ -n "$out" ]]; then
    echo "[format] not formatted (clang-format):"
    printf '  %s\n' $out
    status=1
  fi
else
  printf '%s\0' "${native[@]}" | xargs -0 -P "$(nproc)" -n 40 clang-format -i
fi

cd ui
if ((check)); then
  npx prettier --check --log-level warn "**/*.{ts,tsx,mjs,js}" || status=1
else
  npx prettier --write --log-level warn "**/*.{ts,tsx,mjs,js}"
fi
if ((status)); then
  echo "[format] run scripts/format.sh to fix"
fi
exit $status

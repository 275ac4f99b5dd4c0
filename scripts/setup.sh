#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian 12 machine: the
# Debian packages listed in .ci/deps.txt and the interface's npm packages.
# Packages already present are left alone; on CI (CI=true) the package lists
# are always refreshed first.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# npm ci only when the lock file changed since the last install. Where Node is
# already there it runs beside apt-get and localedef: it mostly waits on the
# registry and on the disk, as they do (on a fresh machine about a minute
# each).
stamp="$top/ui/node_modules/.quorvane-lock-stamp"
npm_pid=""
npm_log="$(mktemp)"
# A failing step ends the script: it ends the npm ci it started too.
trap '[ -n "$npm_pid" ] && kill "$npm_pid" 2>/dev/null; rm -f "$npm_log"' EXIT
npm_ci() {
  echo "[setup] npm ci"
  (cd "$top/ui" && npm ci --no-audit --no-fund --loglevel=error) >"$npm_log" 2>&1
}
npm_wanted() { [ ! -f "$stamp" ] || ! cmp -s "$top/ui/package-lock.json" "$stamp"; }
if npm_wanted && command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  npm_ci &
  npm_pid=$!
fi

mapfile -t wanted < <(grep -vE '^\s*(#|$)' "$top/.ci/deps.txt")
if ! command -v node >/dev/null 2>&1; then
  wanted+=(nodejs npm)
fi
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
sudo=""
[ "$(id -u)" = 0 ] || sudo="sudo"
# apt-get, waiting (up to ten minutes) while another apt-get holds the package
# lock, as a second test run on the same machine does: apt-get itself gives up
# at once.
apt_get() {
  local out
  for _ in $(seq 120); do
    if out="$($sudo env DEBIAN_FRONTEND=noninteractive apt-get "$@" 2>&1)"; then
      return 0
    fi
    if ! grep -q "Could not get lock" <<<"$out"; then
      printf '%s\n' "$out" >&2
      return 1
    fi
    sleep 5
  done
  printf '%s\n' "$out" >&2
  return 1
}
if [ "${CI:-}" = "true" ] || [ ${#missing[@]} -gt 0 ]; then
  echo "[setup] apt-get install: ${missing[*]:-(refresh only)}"
  apt_get update -qq
  if [ ${#missing[@]} -gt 0 ]; then
    apt_get install -y -qq --no-install-recommends "${missing[@]}"
  fi
fi

# The end-to-end tests start the program under a German and a British English
# locale; generate the two that are missing (locale -a lists them as "xx_YY.utf8").
for loc in de_DE en_GB; do
  if ! locale -a 2>/dev/null | grep -qx "$loc.utf8"; then
    echo "[setup] localedef $loc.UTF-8"
    $sudo localedef -i "$loc" -f UTF-8 "$loc.UTF-8"
  fi
done

# Node came with the Debian packages: npm ci now.
npm_ok=1
if [ -n "$npm_pid" ]; then
  wait "$npm_pid" || npm_ok=0
  npm_pid=""
elif npm_wanted; then
  npm_ci || npm_ok=0
fi
cat "$npm_log"
if [ "$npm_ok" = 0 ]; then
  echo "[setup] npm ci failed" >&2
  exit 1
fi
if npm_wanted; then
  cp "$top/ui/package-lock.json" "$stamp"
fi

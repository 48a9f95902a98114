#!/usr/bin/env bash
# The page test: node and Debian's chromium, playwright-core installed with npm ci from
# package-lock.json into the build folder given, when it has none yet (or an older lock).
#   bash page-test.sh BUILD_FOLDER     (KAVRO_BIN_DIR: the programs; KAVRO_HOSTWEB_SHOTS: where
#                                       the screenshots go, docs/ to renew the README's)
# Exits 77 (a skip) when node or chromium is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=${1:?usage: page-test.sh BUILD_FOLDER}
chromium=${KAVRO_CHROMIUM:-/usr/bin/chromium}
for tool in node npm; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: no $tool on the path: the page test needs node and npm"
    exit 77
  fi
done
if [ ! -x "$chromium" ]; then
  echo "SKIP: no chromium at $chromium (Debian: apt-get install chromium)"
  exit 77
fi
mkdir -p "$work/npm"
if [ ! -d "$work/npm/node_modules/playwright-core" ] ||
   ! cmp -s "$here/package-lock.json" "$work/npm/package-lock.json"; then
  cp "$here/package.json" "$here/package-lock.json" "$work/npm/"
  (cd "$work/npm" && npm ci --ignore-scripts --no-audit --no-fund)
fi
export NODE_PATH="$work/npm/node_modules" KAVRO_CHROMIUM="$chromium"
export KAVRO_HOSTWEB_SHOTS="${KAVRO_HOSTWEB_SHOTS:-$work}"
exec node --test --test-reporter=spec "$here/page.test.js"

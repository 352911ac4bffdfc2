#!/usr/bin/env bash
# Installs the npm packages the page tests need (playwright-core, axe-core,
# and ESLint with its recommended rules and the browser's globals),
# idempotently.
# Quiet and quick when node_modules is already newer than the lock file.
set -euo pipefail

dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/page"
cd "$dir"

lock=package-lock.json
if [ -d node_modules ] && { [ ! -f "$lock" ] || [ ! "$lock" -nt node_modules ]; }; then
  exit 0
fi

# Playwright drives Debian's chromium; it must never fetch browsers of its own.
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
echo "setup: installing the page tests' npm packages"
if [ -f "$lock" ]; then
  npm ci --no-audit --no-fund --loglevel=error >/dev/null
else
  npm install --no-audit --no-fund --loglevel=error >/dev/null
fi
# npm ci may leave the folder's time older than the lock; mark it current.
touch node_modules

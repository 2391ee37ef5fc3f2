#!/usr/bin/env bash
# The front end's whole check, as CI runs it: packages from the lock file when needed, the type
# check, the lint, the logic tests, the release build and its size, the test build and the browser
# tests. Exits non-zero on the first failure.
#   web/scripts/ci.sh            (or: npm run ci)
# PV_CHROMIUM names another chromium binary; PV_WEB_SKIP_BROWSER=1 leaves out the browser tests.
set -euo pipefail
web_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$web_dir"

step() { printf '\n== web: %s\n' "$*"; }

step "packages"
scripts/ensure-deps.sh
export PATH="$web_dir/node_modules/.bin:$PATH"

# The type check and the builds regenerate web/.svelte-kit, which a CMake build of the front end
# uses too: they take turns.
exec 8>"$web_dir/.build.lock"
flock 8

step "type check"
svelte-kit sync
svelte-check --tsconfig ./tsconfig.json --fail-on-warnings --output human

step "lint"
eslint .

step "logic tests"
vitest run --project unit

step "release build"
vite build --logLevel warn
node scripts/bundle-size.mjs build

if [ "${PV_WEB_SKIP_BROWSER:-0}" = 1 ]; then
  echo "web: browser tests skipped (PV_WEB_SKIP_BROWSER=1)"
  exit 0
fi

step "test build"
PV_WEB_OUT_DIR=build-test PV_WEB_TEST_HOOKS=1 PV_CONDUCTOR_ORIGIN=http://127.0.0.1:18091 vite build --logLevel warn
flock -u 8

step "browser tests"
chromium="${PV_CHROMIUM:-/usr/bin/chromium}"
if [ ! -x "$chromium" ]; then
  echo "web: the browser tests need Debian's chromium ($chromium); scripts/setup installs it" >&2
  exit 1
fi
vitest run --project browser --no-file-parallelism

echo "web: every front-end check passed"

#!/usr/bin/env bash
# The front end's whole check, as CI runs it: packages from the lock file when needed, the type
# check, the lint, the logic tests, the release build and its size, the test build and the browser
# tests. Exits non-zero on the first failure.
#   web/scripts/ci.sh [all|checks|browser]    (or: npm run ci)
# "checks" stops before the test build; "browser" is the test build and the browser tests alone.
# PV_CHROMIUM names another chromium binary; PV_WEB_SKIP_BROWSER=1 leaves out the browser tests;
# PV_WEB_BROWSER_WORKERS sets how many browser test files run at once (default 2);
# PV_WEB_RELEASE_DIST names a release build made already from this tree (the native build's), whose
# size is reported instead of building it again.
set -euo pipefail
web_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$web_dir"

step() { printf '\n== web: %s\n' "$*"; }

part=${1:-all}
case $part in
  all | checks | browser) ;;
  *)
    echo "usage: web/scripts/ci.sh [all|checks|browser]" >&2
    exit 2
    ;;
esac

step "packages"
scripts/ensure-deps.sh
export PATH="$web_dir/node_modules/.bin:$PATH"

# The type check and the builds regenerate web/.svelte-kit, which a CMake build of the front end
# uses too: they take turns.
exec 8>"$web_dir/.build.lock"
flock 8

checks() {
  step "type check"
  svelte-kit sync
  svelte-check --tsconfig ./tsconfig.json --fail-on-warnings --output human

  step "lint"
  eslint .

  step "logic tests"
  vitest run --project unit

  if [ -n "${PV_WEB_RELEASE_DIST:-}" ] && [ -f "$PV_WEB_RELEASE_DIST/index.html" ]; then
    step "release build: the native build's, $PV_WEB_RELEASE_DIST"
    node scripts/bundle-size.mjs "$PV_WEB_RELEASE_DIST"
  else
    step "release build"
    vite build --logLevel warn
    node scripts/bundle-size.mjs build
  fi
}

browser() {
  step "test build"
  PV_WEB_OUT_DIR=build-test PV_WEB_TEST_HOOKS=1 PV_CONDUCTOR_ORIGIN=http://127.0.0.1:18091 vite build --logLevel warn
  flock -u 8

  step "browser tests"
  chromium="${PV_CHROMIUM:-/usr/bin/chromium}"
  if [ ! -x "$chromium" ]; then
    echo "web: the browser tests need Debian's chromium ($chromium); scripts/setup installs it" >&2
    exit 1
  fi
  # Two files at a time keep two cores busy, in well under the time of one after the other.
  vitest run --project browser --maxWorkers="${PV_WEB_BROWSER_WORKERS:-2}"
}

if [ "$part" != browser ]; then
  checks
fi
if [ "$part" = checks ]; then
  echo "web: the checks before the browser tests passed"
  exit 0
fi
if [ "${PV_WEB_SKIP_BROWSER:-0}" = 1 ]; then
  echo "web: browser tests skipped (PV_WEB_SKIP_BROWSER=1)"
  exit 0
fi
browser

echo "web: every front-end check passed"

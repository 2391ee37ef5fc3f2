#!/usr/bin/env bash
# Installs the front end's packages from the lock file when node_modules is missing or older than
# package-lock.json. Several build folders may call this at once: one installs, the others wait.
set -euo pipefail
web_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$web_dir"

if ! command -v node >/dev/null 2>&1; then
  echo "web: Node.js 20 or newer is needed to build the front end, and node was not found" >&2
  exit 1
fi
node_major="$(node -p 'process.versions.node.split(".")[0]')"
if [ "$node_major" -lt 20 ]; then
  echo "web: Node.js 20 or newer is needed to build the front end; this is $(node --version)" >&2
  exit 1
fi

stale() {
  [ ! -d node_modules ] || [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]
}

if stale; then
  exec 9>"$web_dir/.npm-install.lock"
  flock 9
  if stale; then
    echo "web: npm ci"
    npm ci --no-audit --no-fund --loglevel=error
  fi
fi

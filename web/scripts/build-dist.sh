#!/usr/bin/env bash
# Builds the front end into OUT_DIR (index.html at its root) for the executable to embed.
#   build-dist.sh OUT_DIR CONDUCTOR_ORIGIN
# SvelteKit keeps its generated files in web/.svelte-kit, so builds for several build folders take
# turns.
set -euo pipefail
web_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out_dir="$1"
origin="$2"

"$web_dir/scripts/ensure-deps.sh"
cd "$web_dir"
exec 8>"$web_dir/.build.lock"
flock 8
rm -rf "$out_dir"
PV_WEB_OUT_DIR="$out_dir" PV_CONDUCTOR_ORIGIN="$origin" \
  node node_modules/vite/bin/vite.js build --logLevel warn
test -f "$out_dir/index.html"

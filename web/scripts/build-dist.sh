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
# tsconfig.json extends the generated .svelte-kit/tsconfig.json: generate it first, or a fresh tree's
# first build warns that the base config is missing.
node node_modules/@sveltejs/kit/svelte-kit.js sync
# The build's own chatter (the adapter's progress, the preview hint) is kept for a failure; warnings
# and errors still reach the terminal.
log="$out_dir.log"
if ! PV_WEB_OUT_DIR="$out_dir" PV_CONDUCTOR_ORIGIN="$origin" \
  node node_modules/vite/bin/vite.js build --logLevel warn >"$log"; then
  cat "$log" >&2
  exit 1
fi
test -f "$out_dir/index.html"

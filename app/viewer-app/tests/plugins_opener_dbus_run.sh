#!/usr/bin/env bash
# Runs a test with a fake file manager (plugins_fake_file_manager.py) on a private session bus.
#   plugins_opener_dbus_run.sh <command> [args...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/pv-file-manager-XXXXXX")
trap 'rm -rf "$work" 2>/dev/null || true' EXIT
export PV_TEST_FILE_MANAGER_RECORD="$work/shown.jsonl" PV_TEST_HERE="$here" PV_TEST_WORK="$work"
unset DISPLAY WAYLAND_DISPLAY
# Not exec'd: the work folder is removed when this script ends.
dbus-run-session -- sh -c '
  /usr/bin/python3 "$PV_TEST_HERE/plugins_fake_file_manager.py" > "$PV_TEST_WORK/fm.out" &
  # Bounded, as a loaded machine starts Python slowly.
  timeout 60 sh -c "until grep -q ready \"\$PV_TEST_WORK/fm.out\" 2>/dev/null; do sleep 0.05; done" ||
    { echo "the fake file manager did not start" >&2; exit 1; }
  "$@"
' run_file_manager "$@"

#!/usr/bin/env bash
# Runs a command on a desktop of its own: a throwaway HOME and XDG folders, a virtual X display
# (Xvfb, 1280x800), a private session bus with an unlocked gnome-keyring, and, with --watcher, a
# fake StatusNotifierWatcher so the tray registers, and with --wm a window manager (openbox), so that
# full screen and maximize requests are carried out. Everything ends with the command.
#   shell_run_desktop.sh [--watcher] [--wm] <command> [args...]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
watcher=0
wm=0
while [[ "${1:-}" == --watcher || "${1:-}" == --wm ]]; do
  [[ "$1" == --watcher ]] && watcher=1
  [[ "$1" == --wm ]] && wm=1
  shift
done

home=$(mktemp -d "${TMPDIR:-/tmp}/pv-desktop-XXXXXX")
trap 'rm -rf "$home" 2>/dev/null || true' EXIT
mkdir -m 700 "$home/run"
export HOME="$home"
export XDG_RUNTIME_DIR="$home/run"
export XDG_DATA_HOME="$home/.local/share"
export XDG_CONFIG_HOME="$home/.config"
export XDG_CACHE_HOME="$home/.cache"
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL DISPLAY WAYLAND_DISPLAY
export PV_TEST_WATCHER=$watcher PV_TEST_WM=$wm PV_TEST_HERE="$here"
# The accessibility bus is not needed and only slows start-up.
export NO_AT_BRIDGE=1
# Software rendering without compositing keeps the web process's CPU use low under Xvfb.
export WEBKIT_DISABLE_COMPOSITING_MODE=1

# xvfb-run -a takes the first free display from its start number; tests started together would race
# for the same one, so each starts its search at a number of its own.
# -noreset: by default the server resets when its last client leaves, and a reset drops every
# connection still being set up. A short-lived client (xdotool, xprop polling for a window) leaving
# just as the program under test connects would then take the program's display away, and GTK would
# find no display at all.
# The watcher and the window manager are waited for (bounded, as a loaded machine starts them
# slowly), and a desktop without them fails here rather than as a puzzling test failure.
# Not exec'd: the throwaway HOME is removed when this script ends.
xvfb-run -a -n $((100 + $$ % 4000)) -s "-screen 0 1280x800x24 -nolisten tcp -noreset" dbus-run-session -- sh -c '
  printf %s pv-test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 1
  if [ "$PV_TEST_WATCHER" = 1 ]; then
    /usr/bin/python3 "$PV_TEST_HERE/shell_fake_watcher.py" > "$HOME/watcher.out" &
    timeout 60 sh -c "until grep -q ready \"\$HOME/watcher.out\" 2>/dev/null; do sleep 0.05; done" ||
      { echo "run_desktop: the tray watcher did not start" >&2; exit 1; }
  fi
  if [ "$PV_TEST_WM" = 1 ]; then
    openbox --sm-disable >/dev/null 2>&1 &
    # Managing once it has announced itself on the root window.
    timeout 60 sh -c "until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q \"window id\"; do
      sleep 0.05; done" ||
      { echo "run_desktop: the window manager did not start" >&2; exit 1; }
  fi
  "$@"
' run_desktop "$@"

#!/usr/bin/env bash
# Runs a command against a real Secret Service of its own: a throwaway HOME, a private session bus
# and an unlocked gnome-keyring serving only the secrets component. Nothing touches the user's own
# keyring, and the daemon ends with the bus.
#   run_with_keyring.sh <command> [args...]
set -euo pipefail

home=$(mktemp -d "${TMPDIR:-/tmp}/pv-keyring-XXXXXX")
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/run"

# Set before the bus starts: services it activates inherit the bus's environment, not ours.
export HOME="$home"
export XDG_RUNTIME_DIR="$home/run"
export XDG_DATA_HOME="$home/.local/share"
export XDG_CONFIG_HOME="$home/.config"
export XDG_CACHE_HOME="$home/.cache"
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL
export PV_TEST_PRIVATE_KEYRING=1

# Without the explicit unlocked start the keyring would be activated on demand and try to prompt
# for a password on a display there is none of.
dbus-run-session -- sh -c '
  printf %s pv-test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 1
  "$@"
' run_with_keyring "$@"

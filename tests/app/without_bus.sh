#!/bin/sh
# Runs a command with no D-Bus session reachable, under a private HOME.
set -eu
export HOME="$(mktemp -d "${TMPDIR:-/tmp}/sv-nobus-XXXXXX")"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$HOME/no-such-bus" XDG_RUNTIME_DIR="$HOME/run"
unset SV_TEST_SECRET_SERVICE || true
trap 'rm -rf "$HOME"' EXIT
"$@"

#!/bin/sh
# Runs a command with no D-Bus session reachable, under a private HOME.
set -eu
export HOME="$(mktemp -d "${TMPDIR:-/tmp}/sv-nobus-XXXXXX")"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$HOME/no-such-bus" XDG_RUNTIME_DIR="$HOME/run"
# A private temporary folder too, so the search for a leaked key sees only this run's files
# (other tests running at the same time keep their own keyrings under /tmp).
export TMPDIR="$HOME/tmp" TEST_TMPDIR="$HOME/tmp"
mkdir -p "$TMPDIR"
unset SV_TEST_SECRET_SERVICE || true
trap 'rm -rf "$HOME"' EXIT
"$@"

#!/bin/sh
# Runs a command in its own D-Bus session with an unlocked test keyring
# (gnome-keyring's Secret Service) under a private HOME.
set -eu
export HOME="$(mktemp -d "${TMPDIR:-/tmp}/sv-keyring-XXXXXX")"
export XDG_DATA_HOME="$HOME/.local/share" XDG_RUNTIME_DIR="$HOME/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
trap 'rm -rf "$HOME"' EXIT
exec dbus-run-session -- sh -c '
  printf "test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  SV_TEST_SECRET_SERVICE=1 "$@"' sh "$@"

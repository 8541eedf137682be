#!/usr/bin/env bash
# The IPC round trip of test_ping (p50/p99 over 10,000 calls, timed natively), the
# time from process start to the first paint, for the program and for a bare
# WebKitGTK window, with their ratios, and in the same run the time from process
# start to the card home being interactive (a saved, authorized Vault holding the
# welcome files), against the bare window's first paint. Each figure is the median of RUNS runs, the
# program's and the bare window's taken in turn, so that load from other work on
# the machine falls on both alike. Needs a display; under CI: xvfb-run -a.
#   bench/app/compare.sh BUILD_DIR [RUNS]
set -euo pipefail
BUILD="${1:?build dir}"
RUNS="${2:-5}"
APP="$BUILD/src/app/sarvoketra"
BARE="$BUILD/bench/app/bench_app_bare"
HOME_DIR="$(mktemp -d)"
trap 'rm -rf "$HOME_DIR"' EXIT
export XDG_DATA_HOME="$HOME_DIR/data" XDG_CACHE_HOME="$HOME_DIR/cache" XDG_STATE_HOME="$HOME_DIR/state"

# The Vault the card-home runs open: the welcome files, saved and authorized as after a first run.
VAULT="$HOME_DIR/vault"
mkdir -p "$VAULT" "$XDG_DATA_HOME/io.sarvoketra.app" "$XDG_STATE_HOME/io.sarvoketra.app"
cp -r "$(dirname "$0")/../../resources/welcome-bundle/." "$VAULT/"
printf '["%s"]' "$VAULT" > "$XDG_STATE_HOME/io.sarvoketra.app/authorized-vaults.json"
printf '{"vaultPath":"%s","vaultList":[{"path":"%s","name":"vault"}]}' "$VAULT" "$VAULT" \
  > "$XDG_DATA_HOME/io.sarvoketra.app/sarvoketra-config.json"

field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p"; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

app_ipc=""; bare_ipc=""; app_paints=""; bare_paints=""; homes=""
for _ in $(seq "$RUNS"); do
  app_ipc+="$(timeout 120 "$APP" --bench-ipc)"$'\n'
  bare_ipc+="$(timeout 120 "$BARE" --echo)"$'\n'
done
for _ in $(seq "$RUNS"); do
  app_paints+="$(timeout 30 "$APP" --bench-paint | awk '{print $2}')"$'\n'
  bare_paints+="$(timeout 30 "$BARE" --paint | awk '{print $2}')"$'\n'
  homes+="$(timeout 60 "$APP" --bench-home | awk '{print $2}')"$'\n'
done
home="$(echo "$homes" | grep '^[0-9]' | median)"
app_paint="$(echo "$app_paints" | grep . | median)"
bare_paint="$(echo "$bare_paints" | grep . | median)"

a50="$(echo "$app_ipc" | field p50 | median)"; a99="$(echo "$app_ipc" | field p99 | median)"
b50="$(echo "$bare_ipc" | field p50 | median)"; b99="$(echo "$bare_ipc" | field p99 | median)"
printf 'ipc round trip p50 (median of %s): app %s ms, bare %s ms, ratio %.2f (goal <= 1.5)\n' "$RUNS" "$a50" "$b50" "$(awk -v a="$a50" -v b="$b50" 'BEGIN{print a/b}')"
printf 'ipc round trip p99: app %s ms, bare %s ms, ratio %.2f\n' "$a99" "$b99" "$(awk -v a="$a99" -v b="$b99" 'BEGIN{print a/b}')"
printf 'first paint (median of %s): app %s ms, bare %s ms, ratio %.2f (goal <= 1.2)\n' "$RUNS" "$app_paint" "$bare_paint" \
  "$(awk -v a="$app_paint" -v b="$bare_paint" 'BEGIN{print a/b}')"
printf 'card home interactive (median of %s): app %s ms, bare first paint %s ms, ratio %.2f (goal <= 1.3)\n' "$RUNS" "$home" \
  "$bare_paint" "$(awk -v a="$home" -v b="$bare_paint" 'BEGIN{print a/b}')"

#!/usr/bin/env bash
# The IPC round trip of test_ping (p50/p99 over 10,000 calls, timed natively) and the
# time from process start to the first paint, for the program and for a bare
# WebKitGTK window, with their ratios. Needs a display; under CI: xvfb-run -a.
#   bench/app/compare.sh BUILD_DIR [RUNS]
set -euo pipefail
BUILD="${1:?build dir}"
RUNS="${2:-5}"
APP="$BUILD/src/app/sarvoketra"
BARE="$BUILD/bench/app/bench_app_bare"
HOME_DIR="$(mktemp -d)"
trap 'rm -rf "$HOME_DIR"' EXIT
export XDG_DATA_HOME="$HOME_DIR/data" XDG_CACHE_HOME="$HOME_DIR/cache"

field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p"; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

app_ipc="$(timeout 120 "$APP" --bench-ipc)"
bare_ipc="$(timeout 120 "$BARE" --echo)"
app_paint="$(for _ in $(seq "$RUNS"); do timeout 30 "$APP" --bench-paint | awk '{print $2}'; done | median)"
bare_paint="$(for _ in $(seq "$RUNS"); do timeout 30 "$BARE" --paint | awk '{print $2}'; done | median)"

a50="$(echo "$app_ipc" | field p50)"; a99="$(echo "$app_ipc" | field p99)"
b50="$(echo "$bare_ipc" | field p50)"; b99="$(echo "$bare_ipc" | field p99)"
printf 'ipc round trip p50: app %s ms, bare %s ms, ratio %.2f (goal <= 1.5)\n' "$a50" "$b50" "$(awk -v a="$a50" -v b="$b50" 'BEGIN{print a/b}')"
printf 'ipc round trip p99: app %s ms, bare %s ms, ratio %.2f\n' "$a99" "$b99" "$(awk -v a="$a99" -v b="$b99" 'BEGIN{print a/b}')"
printf 'first paint (median of %s): app %s ms, bare %s ms, ratio %.2f (goal <= 1.2)\n' "$RUNS" "$app_paint" "$bare_paint" \
  "$(awk -v a="$app_paint" -v b="$bare_paint" 'BEGIN{print a/b}')"

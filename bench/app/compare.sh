#!/usr/bin/env bash
# The IPC round trip of test_ping (p50/p99 over 10,000 calls, timed natively), the
# time from process start to the first paint, for the program and for a bare
# WebKitGTK window, with their ratios, and in the same run the time from process
# start to the card home being interactive (a saved, authorized Vault holding the
# welcome files), against the bare window's first paint. Each figure is the median
# of RUNS runs, the program's and the bare window's taken in turn, so that load
# from other work on the machine falls on both alike. A run that fails or passes
# its time limit is reported with the end of its error output and left out; the
# script fails when a figure has no run at all. Needs a display; under CI:
# xvfb-run -a.
#   bench/app/compare.sh BUILD_DIR [RUNS]
set -uo pipefail
BUILD="${1:?build dir}"
RUNS="${2:-5}"
APP="$BUILD/src/app/sarvoketra"
BARE="$BUILD/bench/app/bench_app_bare"
for exe in "$APP" "$BARE"; do
  [ -x "$exe" ] || { echo "compare.sh: $exe is missing (build the targets sarvoketra and bench_app_bare)" >&2; exit 2; }
done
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
median() { sort -n | awk '{a[NR]=$1} END {if (NR) print a[int((NR+1)/2)]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{ if (a == "" || b == "" || b == 0) print "n/a"; else printf "%.2f", a/b }'; }

# run LIMIT_SECONDS CMD...: the command's output, or nothing (with a note on
# standard error) when it fails or passes its limit.
run() {
  local limit="$1"; shift
  local err="$HOME_DIR/err" out rc
  out="$(timeout "$limit" "$@" 2>"$err")"; rc=$?
  if [ "$rc" -ne 0 ]; then
    local why="exit $rc"; [ "$rc" -eq 124 ] && why="no result within ${limit} s"
    echo "compare.sh: $(basename "$1") ${*:2}: $why; last error lines:" >&2
    tail -n 3 "$err" | sed 's/^/  /' >&2
    return 0
  fi
  printf '%s\n' "$out"
}

app_ipc=""; bare_ipc=""; app_paints=""; bare_paints=""; homes=""
for _ in $(seq "$RUNS"); do
  app_ipc+="$(run 120 "$APP" --bench-ipc)"$'\n'
  bare_ipc+="$(run 120 "$BARE" --echo)"$'\n'
done
for _ in $(seq "$RUNS"); do
  app_paints+="$(run 60 "$APP" --bench-paint | awk '/^first_paint_ms/ {print $2}')"$'\n'
  bare_paints+="$(run 60 "$BARE" --paint | awk '/^first_paint_ms/ {print $2}')"$'\n'
  homes+="$(run 60 "$APP" --bench-home | awk '/^card_home_ms/ {print $2}')"$'\n'
done

a50="$(echo "$app_ipc" | field p50 | median)"; a99="$(echo "$app_ipc" | field p99 | median)"
b50="$(echo "$bare_ipc" | field p50 | median)"; b99="$(echo "$bare_ipc" | field p99 | median)"
app_paint="$(echo "$app_paints" | grep . | median)"
bare_paint="$(echo "$bare_paints" | grep . | median)"
home="$(echo "$homes" | grep '^[0-9]' | median)"

status=0
if [ -n "$a50" ] && [ -n "$b50" ]; then
  printf 'ipc round trip p50 (median of %s): app %s ms, bare %s ms, ratio %s (goal <= 1.5)\n' "$RUNS" "$a50" "$b50" "$(ratio "$a50" "$b50")"
  printf 'ipc round trip p99: app %s ms, bare %s ms, ratio %s\n' "$a99" "$b99" "$(ratio "$a99" "$b99")"
else
  printf 'ipc round trip: no figure (app: %s, bare: %s)\n' "${a50:-no run}" "${b50:-no run}"
  status=1
fi
if [ -n "$app_paint" ] && [ -n "$bare_paint" ]; then
  printf 'first paint (median of %s): app %s ms, bare %s ms, ratio %s (goal <= 1.2)\n' "$RUNS" "$app_paint" "$bare_paint" \
    "$(ratio "$app_paint" "$bare_paint")"
else
  printf 'first paint: no figure (app: %s, bare: %s)\n' "${app_paint:-no run}" "${bare_paint:-no run}"
  status=1
fi
if [ -n "$home" ] && [ -n "$bare_paint" ]; then
  printf 'card home interactive (median of %s): app %s ms, bare first paint %s ms, ratio %s (goal <= 1.3)\n' "$RUNS" \
    "$home" "$bare_paint" "$(ratio "$home" "$bare_paint")"
else
  printf 'card home interactive: no figure (app: %s, bare first paint: %s)\n' "${home:-no run}" "${bare_paint:-no run}"
  status=1
fi
exit "$status"

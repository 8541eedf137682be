#!/usr/bin/env bash
# Retrieval for one chat turn on a 10,000-note Vault (query embedding from the
# cloud stand-in, recall through the headless core, memory assembly) beside the
# bare cfp_recall command on the same query: p50/p95 in milliseconds.
#   bench/assistant/retrieval.sh BUILD_DIR [RUNS] [NOTES]
set -euo pipefail
BUILD="${1:?build dir}"
HOST="$(cd "$BUILD" && pwd)/tools/sarvoketra-invoke"
[ -x "$HOST" ] || { echo "retrieval.sh: $HOST is missing (build sarvoketra-invoke)" >&2; exit 2; }
cd "$(dirname "$0")/../../web"
SV_INVOKE="$HOST" SV_BENCH_ITERS="${2:-50}" SV_BENCH_NOTES="${3:-10000}" \
  node_modules/.bin/vitest run --config vitest.bench.config.ts --reporter=dot 2>&1 | grep -E 'p50|p95|added|FAIL|Error' || true

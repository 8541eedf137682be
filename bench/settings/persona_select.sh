#!/usr/bin/env bash
# Persona `select` through the persona controller on a Vault of 200 personas,
# beside the bare settings_persona_read plus one settings-document save: p50/p95
# in milliseconds and their ratio (goal: at most 1.3x).
#   bench/settings/persona_select.sh BUILD_DIR [RUNS] [PERSONAS]
set -euo pipefail
BUILD="${1:?build dir}"
HOST="$(cd "$BUILD" && pwd)/tools/sarvoketra-invoke"
[ -x "$HOST" ] || { echo "persona_select.sh: $HOST is missing (build sarvoketra-invoke)" >&2; exit 2; }
cd "$(dirname "$0")/../../web"
SV_INVOKE="$HOST" SV_BENCH_ITERS="${2:-200}" SV_BENCH_PERSONAS="${3:-200}" \
  node_modules/.bin/vitest run --config vitest.bench.config.ts --reporter=dot src/features/settings 2>&1 | grep -E 'p50|p95|ratio|FAIL|Error' || true

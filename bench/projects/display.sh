#!/usr/bin/env bash
# A project's display resolution (2,000 members, 50,000 files) beside the bare
# project_member_observe calls at 12 in flight (goal: at most 1.2x), and the
# project Markdown index for 10,000 notes beside reading them.
#   bench/projects/display.sh BUILD_DIR [RUNS]
set -euo pipefail
BUILD="${1:?build dir}"
HOST="$(cd "$BUILD" && pwd)/tools/sarvoketra-invoke"
[ -x "$HOST" ] || { echo "display.sh: $HOST is missing (build sarvoketra-invoke)" >&2; exit 2; }
cd "$(dirname "$0")/../../web"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
SV_INVOKE="$HOST" SV_BENCH_RUNS="${2:-7}" \
  node_modules/.bin/vitest run --config vitest.bench.config.ts --reporter=dot src/workbench/projects 2>&1 | grep -E 'p50|ratio|FAIL|Error' || true

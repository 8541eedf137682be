#!/usr/bin/env bash
# The time to export a long note (about 50 pages on A4) to PDF and to DOCX:
# the interface's rendering (printed HTML, DOCX bytes and their check) under
# vite-node, and the native print through the headless browser; the PDF's page
# count from pdfinfo. Each figure is a median.
#   bench/export/run.sh BUILD_DIR [SECTIONS] [RUNS]
set -euo pipefail
BUILD="${1:?build dir}"
SECTIONS="${2:-45}"
RUNS="${3:-3}"
HERE="$(cd "$(dirname "$0")" && pwd)"
BIN="$BUILD/bench/export/bench_pdf_export"
[ -x "$BIN" ] || { echo "run.sh: $BIN is missing (build the target bench_pdf_export)" >&2; exit 2; }
OUT="$(mktemp -d)"
trap 'rm -rf "$OUT"' EXIT
web=$(cd "$HERE/../../web" && node_modules/.bin/vite-node --config "$HERE/vite.config.ts" "$HERE/export_bench.ts" -- "$OUT" "$SECTIONS" "$RUNS")
printf '%s\n' "$web"
native=$("$BIN" "$OUT/note.html" "$OUT/note.pdf" "$RUNS")
printf '%s\n' "$native"
pages=$(pdfinfo "$OUT/note.pdf" | sed -n 's/^Pages: *//p')
html_ms=$(printf '%s\n' "$web" | sed -n 's/^pdf_html_ms=\([0-9.]*\).*/\1/p')
docx_ms=$(printf '%s\n' "$web" | sed -n 's/^docx_ms=\([0-9.]*\).*/\1/p')
print_s=$(printf '%s\n' "$native" | sed -n 's/^pdf_print_s=\([0-9.]*\).*/\1/p')
awk -v h="$html_ms" -v p="$print_s" -v d="$docx_ms" -v n="$pages" 'BEGIN {
  printf "export to PDF, %d pages: %.2f s (HTML %.0f ms + print %.2f s)\n", n, h / 1000 + p, h, p
  printf "export to DOCX, same note: %.0f ms\n", d
}'

#!/usr/bin/env bash
# Whole-process check of a web archive: pagesentry-check --json over a gzip-per-record
# WARC file of about 500 MB of records (typical pages: request and response records, one
# payload in ten gzip-coded), against `gzip -dc` merely unpacking the same file, in the same
# run (target <= 0.5x, ambition 0.35x); its peak memory (target < 64 MB plus the pool's
# pages); and MB/s of records per core.
#   scripts/bench-warc.sh BUILD_DIR [SIZE_MB]   (BUILD_DIR/cli/pagesentry-check, Release)
# Summary lines are also appended to the file named by $PAGESENTRY_BENCH_SUMMARY, if set.
set -euo pipefail

[[ $# -ge 1 ]] || { echo "usage: $0 BUILD_DIR [SIZE_MB]" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
check=$(realpath "$1")/cli/pagesentry-check
size_mb=${2:-500}
[[ -x $check ]] || { echo "$0: $check is not built" >&2; exit 1; }
for tool in hyperfine gzip /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is missing: run scripts/install-deps.sh bench" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/pagesentry-bench-warc-XXXXXX")
trap 'rm -rf "$work"' EXIT
summary() {
  echo "$*"
  if [[ -n ${PAGESENTRY_BENCH_SUMMARY:-} ]]; then echo "$*" >>"$PAGESENTRY_BENCH_SUMMARY"; fi
}

"$here/make-page.sh" 4M "$work/page.html"
/usr/bin/python3 "$here/make-warc.py" "$work/page.html" "$size_mb" "$work/crawl.warc.gz"
records=$(gzip -dc "$work/crawl.warc.gz" | wc -c)
packed=$(stat -c %s "$work/crawl.warc.gz")
cores=$(nproc)

hyperfine -i --style none --warmup 1 --runs 5 --export-csv "$work/times.csv" \
  -n pagesentry-check "$check --json --exit-zero $work/crawl.warc.gz" \
  -n "gzip -dc" "gzip -dc $work/crawl.warc.gz" --output=null >/dev/null 2>"$work/hyperfine.err" ||
  { cat "$work/hyperfine.err" >&2; exit 1; }
read -r ours gz < <(awk -F, 'NR > 1 { m[$1] = $4 } END { print m["pagesentry-check"], m["gzip -dc"] }' "$work/times.csv")
peak_kib=$(/usr/bin/time -f %M "$check" --json --exit-zero "$work/crawl.warc.gz" 2>&1 >/dev/null | tail -1)
lines=$("$check" --json --exit-zero --stats "$work/crawl.warc.gz" | tail -1)

summary "A gzip-per-record WARC: $((records / 1000000)) MB of records, $((packed / 1000000)) MB packed (medians of 5 runs, $cores cores):"
summary "  $(awk -v a="$ours" -v b="$gz" 'BEGIN { printf "gzip -dc %.0f ms   pagesentry-check %.0f ms   ratio %.2fx (target <= 0.5x, ambition 0.35x: %s)", b * 1000, a * 1000, a / b, a / b <= 0.35 ? "ambition met" : a / b <= 0.5 ? "ok" : "MISSED" }')"
summary "  $(awk -v r="$records" -v a="$ours" -v c="$cores" 'BEGIN { printf "%.0f MB/s of records, %.0f MB/s per core", r / a / 1e6, r / a / 1e6 / c }')   peak memory $((peak_kib / 1024)) MiB"
summary "  summary line: $lines"
if grep -q outliers "$work/hyperfine.err"; then summary "  (hyperfine saw statistical outliers: the machine was busy)"; fi

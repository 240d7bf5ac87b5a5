#!/usr/bin/env bash
# What a journal costs: pagesentry-check --json -o FILE against the same with --resume
# JOURNAL (a fresh journal each run), over a walk of 10,000 pages of 10 KB and over a
# gzip-per-record web archive of about 500 MB of records (written as bench-warc.sh writes
# it) (target <= 1.1x each).
#   scripts/bench-resume.sh BUILD_DIR [SIZE_MB]   (BUILD_DIR/cli/pagesentry-check, Release)
# Summary lines are also appended to the file named by $PAGESENTRY_BENCH_SUMMARY, if set.
set -euo pipefail

[[ $# -ge 1 ]] || { echo "usage: $0 BUILD_DIR [SIZE_MB]" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
check=$(realpath "$1")/cli/pagesentry-check
size_mb=${2:-500}
[[ -x $check ]] || { echo "$0: $check is not built" >&2; exit 1; }
for tool in hyperfine; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is missing: run scripts/install-deps.sh bench" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/pagesentry-bench-resume-XXXXXX")
trap 'rm -rf "$work"' EXIT
summary() {
  echo "$*"
  if [[ -n ${PAGESENTRY_BENCH_SUMMARY:-} ]]; then echo "$*" >>"$PAGESENTRY_BENCH_SUMMARY"; fi
}

# Prints "plain journal" medians in seconds: TARGETS... checked into FILE without and with
# a journal, the journal removed before each run.
medians() {  # RUNS TARGET...
  local runs=$1
  shift
  hyperfine -i --style none --warmup 2 --runs "$runs" --export-csv "$work/times.csv" \
    --prepare "rm -f $work/journal" \
    -n plain "$check --json --exit-zero -o $work/lines $*" \
    -n journal "$check --json --exit-zero -o $work/lines --resume $work/journal $*" \
    >/dev/null 2>"$work/hyperfine.err" || { cat "$work/hyperfine.err" >&2; exit 1; }
  awk -F, 'NR > 1 { m[$1] = $4; f[$1] = $7 } END { print m["plain"], m["journal"], f["plain"], f["journal"] }' "$work/times.csv"
}

# The medians decide; the fastest runs are shown too, as other work on the machine moves
# them least.
verdict() {  # PLAIN JOURNAL FASTEST_PLAIN FASTEST_JOURNAL
  awk -v a="$1" -v b="$2" -v c="$3" -v d="$4" 'BEGIN { printf "-o FILE %.0f ms   with --resume %.0f ms   ratio %.2fx (target <= 1.1x: %s); fastest runs %.0f ms, %.0f ms: %.2fx", a * 1000, b * 1000, b / a, b / a <= 1.1 ? "ok" : "MISSED", c * 1000, d * 1000, d / c }'
}

"$here/make-page.sh" 10000 "$work/one.html"
mkdir -p "$work/tree"
for d in $(seq -w 0 99); do
  mkdir "$work/tree/$d"
  for f in $(seq -w 0 99); do cp "$work/one.html" "$work/tree/$d/$f.html"; done
done
read -r plain journal fast_plain fast_journal < <(medians 10 "$work/tree")
summary "A walk of 10,000 pages of 10 KB into FILE, without and with a journal (medians of 10):"
summary "  $(verdict "$plain" "$journal" "$fast_plain" "$fast_journal")   journal $(stat -c %s "$work/journal") bytes"
rm -rf "$work/tree"

"$here/make-page.sh" 4M "$work/page.html"
/usr/bin/python3 "$here/make-warc.py" "$work/page.html" "$size_mb" "$work/crawl.warc.gz" >/dev/null
read -r plain journal fast_plain fast_journal < <(medians 5 "$work/crawl.warc.gz")
summary "A gzip-per-record WARC of $size_mb MB of records into FILE, without and with a journal (medians of 5):"
summary "  $(verdict "$plain" "$journal" "$fast_plain" "$fast_journal")   journal $(stat -c %s "$work/journal") bytes"
if grep -q outliers "$work/hyperfine.err"; then summary "  (hyperfine saw statistical outliers: the machine was busy)"; fi

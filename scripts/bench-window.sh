#!/usr/bin/env bash
# Times the window's check of a 1 MiB and a 20 MiB page (offscreen, from the click on the
# check button to the last warning and the repaint) against `pagesentry-check --raw URL`
# (the whole process) on the same pages, served by a private nginx on loopback in the same
# run. Each page ends in tests/data/all-patterns.html, so both give the same warnings.
# Prints both medians and the ratio with the target beside it.
#   scripts/bench-window.sh BUILD_DIR   (a Release build with the window: BUILD_DIR/cli/
#                                        pagesentry-check, BUILD_DIR/bench/window/window_check_bench)
# Summary lines are also appended to the file named by $PAGESENTRY_BENCH_SUMMARY, if set.
set -euo pipefail

[[ $# -eq 1 ]] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$(realpath "$1")
check=$build/cli/pagesentry-check
window=$build/bench/window/window_check_bench
for exe in "$check" "$window"; do
  [[ -x $exe ]] || { echo "$0: $exe is not built" >&2; exit 1; }
done
command -v hyperfine >/dev/null || { echo "$0: hyperfine is missing: run scripts/install-deps.sh bench" >&2; exit 1; }

# Runs per measurement, and the target: the window's median over the command's.
runs=10
target=3.0

work=$(mktemp -d "${TMPDIR:-/tmp}/pagesentry-bench-window-XXXXXX")
trap '"$here/nginx-fixture.sh" stop "$work/nginx"; rm -rf "$work"' EXIT
port=$("$here/nginx-fixture.sh" start "$work/nginx")
base=http://127.0.0.1:$port

sizes=(1M 20M)
echo "Making pages (${sizes[*]}) ..."
for size in "${sizes[@]}"; do
  page=$work/nginx/html/page-$size.html
  "$here/make-page.sh" "$size" "$page"
  cat "$root/tests/data/all-patterns.html" >>"$page"
  # Exit status 1: some rule fired, as it must; anything else would time the wrong thing.
  status=0
  "$check" --raw "$base/page-$size.html" >"$work/raw-$size" || status=$?
  if [[ $status -ne 1 || ! -s $work/raw-$size ]]; then
    echo "$0: pagesentry-check --raw $base/page-$size.html ended with status $status" >&2
    exit 1
  fi
done

summary() {
  echo "$*"
  if [[ -n ${PAGESENTRY_BENCH_SUMMARY:-} ]]; then echo "$*" >>"$PAGESENTRY_BENCH_SUMMARY"; fi
}

page_args=()
for size in "${sizes[@]}"; do page_args+=("--page=${size}B=$base/page-$size.html"); done
"$window" "${page_args[@]}" --benchmark_repetitions="$runs" --benchmark_report_aggregates_only=true \
  --benchmark_out="$work/window.csv" --benchmark_out_format=csv >/dev/null

summary "Check in the window (offscreen, click to last warning) against pagesentry-check --raw (whole process), medians:"
for size in "${sizes[@]}"; do
  # The pagesentry-check run exits with 1 (warnings found): -i lets hyperfine time it.
  hyperfine -N -i --style none --warmup 2 --runs "$runs" --export-csv "$work/cli-$size.csv" \
    "$check --raw $base/page-$size.html" >/dev/null 2>"$work/hyperfine.err" ||
    { cat "$work/hyperfine.err" >&2; exit 1; }
  cli_ms=$(awk -F, 'NR == 2 { print $4 * 1000 }' "$work/cli-$size.csv")
  window_ms=$(awk -F, -v prefix="window_check/${size}B/" '
    { gsub(/"/, "", $1) } index($1, prefix) == 1 && $1 ~ /_median$/ { print $3 }' "$work/window.csv")
  [[ -n $window_ms ]] || { echo "$0: no window figure for $size" >&2; exit 1; }
  summary "$(awk -v size="$size" -v w="$window_ms" -v c="$cli_ms" -v target="$target" 'BEGIN {
    ratio = w / c;
    printf "  %-4s page   window %8.2f ms   pagesentry-check %8.2f ms   ratio %5.2fx  (target <= %sx: %s)",
           size, w, c, ratio, target, ratio <= target ? "ok" : "MISSED";
  }')"
done

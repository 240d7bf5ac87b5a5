#!/usr/bin/env bash
# Times `pagesentry-check --raw -f FILE` on a 200 MB HTML-like file holding none of the
# inspection's patterns (so every pattern is searched to the end) against ripgrep answering
# the same presence question (`rg -F -i -c -f PATTERNS FILE`), and measures our peak memory.
#   scripts/bench-check-file.sh BUILD_DIR   (BUILD_DIR/cli/pagesentry-check, a Release build)
# Summary lines are also appended to the file named by $PAGESENTRY_BENCH_SUMMARY, if set.
set -euo pipefail

[[ $# -eq 1 ]] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
check=$(realpath "$1")/cli/pagesentry-check
[[ -x $check ]] || { echo "$0: $check is not built" >&2; exit 1; }
for tool in hyperfine rg /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is missing: run scripts/install-deps.sh bench" >&2; exit 1; }
done

runs=5
# Targets: at least as fast as ripgrep; peak memory over file size.
target_speed=1.0
target_memory=2.2

work=$(mktemp -d "${TMPDIR:-/tmp}/pagesentry-bench-file-XXXXXX")
trap 'rm -rf "$work"' EXIT
file=$work/page.html
patterns=$work/patterns.txt

# A note when hyperfine warned of outliers (other work on the machine during a run).
outliers() {  # FILE
  if grep -q "outliers" "$1"; then echo "  (hyperfine saw statistical outliers: the machine was busy)"; fi
}

summary() {
  echo "$*"
  if [[ -n ${PAGESENTRY_BENCH_SUMMARY:-} ]]; then echo "$*" >>"$PAGESENTRY_BENCH_SUMMARY"; fi
}

echo "Making a 200 MB pattern-free page ..."
"$here/make-page.sh" 200M "$file"
"$here/inspection-patterns.sh" >"$patterns"
bytes=$(stat -c %s "$file")

# Both must see no pattern (ripgrep's status 1, our 0, nothing printed); hyperfine then has
# to ignore ripgrep's status 1, which is why this is checked here first.
status=0
rg -F -i -c -f "$patterns" "$file" >/dev/null || status=$?
[[ $status -eq 1 ]] || { echo "$0: ripgrep ended with status $status, expected 1 (no match)" >&2; exit 1; }
status=0
output=$("$check" --raw -f "$file") || status=$?
if [[ $status -ne 0 || -n $output ]]; then
  echo "$0: pagesentry-check ended with status $status, output ${#output} bytes; expected 0 and none" >&2
  exit 1
fi

hyperfine -N -i --style none --warmup 1 --runs "$runs" --export-csv "$work/times.csv" \
  -n ripgrep "rg -F -i -c -f $patterns $file" -n pagesentry-check "$check --raw -f $file" \
  >/dev/null 2>"$work/hyperfine.err" || { cat "$work/hyperfine.err" >&2; exit 1; }
peak_kib=$(/usr/bin/time -f %M "$check" --raw -f "$file" 2>&1 >/dev/null | tail -1)

summary "Checking a $((bytes >> 20)) MiB pattern-free file (whole-process medians, hyperfine):"
summary "$(awk -F, -v bytes="$bytes" -v target="$target_speed" -v peak="$peak_kib" -v mem="$target_memory" '
  NR > 1 { median[$1] = $4 }
  END {
    ours = median["pagesentry-check"]; theirs = median["ripgrep"]; ratio = ours / theirs;
    printf "  ripgrep %8.1f ms (%5.0f MB/s)   pagesentry-check %8.1f ms (%5.0f MB/s)   ratio %4.2fx  (target <= %sx: %s)\n",
           theirs * 1000, bytes / theirs / 1e6, ours * 1000, bytes / ours / 1e6, ratio, target,
           ratio <= target ? "ok" : "MISSED";
    m = peak * 1024 / bytes;
    printf "  peak memory: %.1f MiB = %.2fx the file (target <= %sx: %s)",
           peak / 1024, m, mem, m <= mem ? "ok" : "MISSED";
  }' "$work/times.csv")"
outliers "$work/hyperfine.err"

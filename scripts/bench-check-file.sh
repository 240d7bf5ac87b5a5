#!/usr/bin/env bash
# Times `pagesentry-check --raw -f FILE` on pattern-free HTML-like files (so every pattern
# is searched to the end) against two peers: a program that maps the file and runs one
# Hyperscan scan over it (BUILD_DIR/bench-peers/mapped-hyperscan, built by `make bench`), and
# ripgrep answering the same presence question (`rg -F -i -c -f PATTERNS FILE`). Every run
# follows 2 s of idle, as a user's runs do, so that no run inherits a warm CPU or
# another's freshly freed memory. Also measures our peak memory, and our time from 1 MiB to
# 1000 MiB, which should grow in step with the size.
#   scripts/bench-check-file.sh BUILD_DIR   (BUILD_DIR/cli/pagesentry-check, a Release build)
# Summary lines are also appended to the file named by $PAGESENTRY_BENCH_SUMMARY, if set.
set -euo pipefail

[[ $# -eq 1 ]] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
check=$(realpath "$1")/cli/pagesentry-check
mapped=$(realpath "$1")/bench-peers/mapped-hyperscan
[[ -x $check ]] || { echo "$0: $check is not built" >&2; exit 1; }
[[ -x $mapped ]] || { echo "$0: $mapped is not built (configure with -DPAGESENTRY_BENCH_PEERS=ON)" >&2; exit 1; }
for tool in hyperfine rg /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is missing: run scripts/install-deps.sh bench" >&2; exit 1; }
done

runs=5
# Targets: time against the mapped Hyperscan program and against ripgrep; peak memory over
# file size; time per MiB at the largest size against that at 100 MiB (linear: 1.0).
target_mapped=1.0
target_rg=0.5
target_memory=1.1
target_linear=1.2

work=$(mktemp -d "${TMPDIR:-/tmp}/pagesentry-bench-file-XXXXXX")
trap 'rm -rf "$work"' EXIT
patterns=$work/patterns.txt
"$here/inspection-patterns.sh" >"$patterns"

# A note when hyperfine warned of outliers (other work on the machine during a run).
outliers() {  # FILE
  if grep -q "outliers" "$1"; then echo "  (hyperfine saw statistical outliers: the machine was busy)"; fi
}

summary() {
  echo "$*"
  if [[ -n ${PAGESENTRY_BENCH_SUMMARY:-} ]]; then echo "$*" >>"$PAGESENTRY_BENCH_SUMMARY"; fi
}

# The median wall-clock seconds of `pagesentry-check --raw -f FILE`, each run after 2 s idle.
ours() {  # FILE RUNS
  hyperfine -N --style none --prepare "sleep 2" --runs "$2" --export-csv "$work/one.csv" \
    "$check --raw -f $1" >/dev/null 2>&1
  awk -F, 'NR == 2 { print $4 }' "$work/one.csv"
}

for size in 200 1000; do
  file=$work/page.html
  echo "Making a $size MiB pattern-free page ..."
  "$here/make-page.sh" "${size}M" "$file"
  bytes=$(stat -c %s "$file")

  # All must see no pattern (ripgrep's status 1, our 0 and nothing printed, the peer 0);
  # hyperfine then has to ignore ripgrep's status 1, which is why this is checked first.
  status=0
  rg -F -i -c -f "$patterns" "$file" >/dev/null || status=$?
  [[ $status -eq 1 ]] || { echo "$0: ripgrep ended with status $status, expected 1 (no match)" >&2; exit 1; }
  [[ $("$mapped" "$file") == 0 ]] || { echo "$0: the mapped Hyperscan peer found a pattern" >&2; exit 1; }
  status=0
  output=$("$check" --raw -f "$file") || status=$?
  if [[ $status -ne 0 || -n $output ]]; then
    echo "$0: pagesentry-check ended with status $status, output ${#output} bytes; expected 0 and none" >&2
    exit 1
  fi

  hyperfine -N -i --style none --prepare "sleep 2" --runs "$runs" --export-csv "$work/times.csv" \
    -n mapped-hyperscan "$mapped $file" -n ripgrep "rg -F -i -c -f $patterns $file" \
    -n pagesentry-check "$check --raw -f $file" \
    >/dev/null 2>"$work/hyperfine.err" || { cat "$work/hyperfine.err" >&2; exit 1; }
  peak_kib=$(/usr/bin/time -f %M "$check" --raw -f "$file" 2>&1 >/dev/null | tail -1)

  summary "Checking a $((bytes >> 20)) MiB pattern-free file (whole-process medians, 2 s idle before each run):"
  summary "$(awk -F, -v bytes="$bytes" -v tm="$target_mapped" -v tr="$target_rg" -v peak="$peak_kib" -v mem="$target_memory" '
    function verdict(r, t) { return sprintf("%4.2fx (target <= %sx: %s)", r, t, r <= t ? "ok" : "MISSED") }
    NR > 1 { median[$1] = $4 }
    END {
      ours = median["pagesentry-check"]; hs = median["mapped-hyperscan"]; rg = median["ripgrep"];
      printf "  mapped-hyperscan %7.1f ms (%5.0f MB/s)   ripgrep %7.1f ms (%5.0f MB/s)   pagesentry-check %7.1f ms (%5.0f MB/s)\n",
             hs * 1000, bytes / hs / 1e6, rg * 1000, bytes / rg / 1e6, ours * 1000, bytes / ours / 1e6;
      printf "  against mapped-hyperscan %s   against ripgrep %s\n", verdict(ours / hs, tm), verdict(ours / rg, tr);
      m = peak * 1024 / bytes;
      printf "  peak memory: %.1f MiB = %.2fx the file (target <= %sx: %s)",
             peak / 1024, m, mem, m <= mem ? "ok" : "MISSED";
    }' "$work/times.csv")"
  outliers "$work/hyperfine.err"
  rm -f "$file"
done

# Time against size: ms per MiB at each size; the largest's against 100 MiB's should be 1.
line="  ms per MiB:"
for size in 1 10 100 1000; do
  "$here/make-page.sh" "${size}M" "$work/page.html"
  seconds=$(ours "$work/page.html" 3)
  rm -f "$work/page.html"
  per_mib=$(awk -v s="$seconds" -v n="$size" 'BEGIN { printf "%.3f", s * 1000 / n }')
  line+=" ${size} MiB $per_mib,"
  [[ $size -eq 100 ]] && base=$per_mib
  last=$per_mib
done
summary "Time of pagesentry-check against file size (medians, 2 s idle before each run):"
summary "${line%,}"
summary "$(awk -v a="$last" -v b="$base" -v t="$target_linear" 'BEGIN { r = a / b;
  printf "  1000 MiB against 100 MiB per MiB: %4.2fx (target <= %sx: %s)", r, t, r <= t ? "ok" : "MISSED" }')"

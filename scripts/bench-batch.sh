#!/usr/bin/env bash
# Whole-process comparisons of pagesentry-check used as a batch tool, each against ripgrep
# answering the same presence question (`rg -F -i -c -f PATTERNS ...`) or against itself:
#   start-up   200 runs on a tiny page, ours against ripgrep's     (target <= 1.5x)
#   stdin      a 200 MB page through a pipe against the same file named (target <= 1.5x)
#   walk       a folder of 10,000 pages of 10 KB, ours against ripgrep (target <= 0.5x)
# and the peak memory of the walk against that of one page (bounded by the pool).
#   scripts/bench-batch.sh BUILD_DIR   (BUILD_DIR/cli/pagesentry-check, a Release build)
# Summary lines are also appended to the file named by $PAGESENTRY_BENCH_SUMMARY, if set.
set -euo pipefail

[[ $# -eq 1 ]] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
check=$(realpath "$1")/cli/pagesentry-check
[[ -x $check ]] || { echo "$0: $check is not built" >&2; exit 1; }
for tool in hyperfine rg /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is missing: run scripts/install-deps.sh bench" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/pagesentry-bench-batch-XXXXXX")
trap 'rm -rf "$work"' EXIT
patterns=$work/patterns.txt
"$here/inspection-patterns.sh" >"$patterns"

summary() {
  echo "$*"
  if [[ -n ${PAGESENTRY_BENCH_SUMMARY:-} ]]; then echo "$*" >>"$PAGESENTRY_BENCH_SUMMARY"; fi
}

# Runs hyperfine on two named commands and prints "ours theirs" medians in seconds.
# Statuses are ignored: ripgrep ends with 1 when nothing matches.
medians() {  # RUNS NAME1 CMD1 NAME2 CMD2 [hyperfine options...]
  local runs=$1 n1=$2 c1=$3 n2=$4 c2=$5
  shift 5
  hyperfine -i --style none --warmup 3 --runs "$runs" "$@" --export-csv "$work/times.csv" \
    -n "$n1" "$c1" -n "$n2" "$c2" >/dev/null 2>"$work/hyperfine.err" ||
    { cat "$work/hyperfine.err" >&2; exit 1; }
  awk -F, -v a="$n1" -v b="$n2" 'NR > 1 { m[$1] = $4 } END { print m[a], m[b] }' "$work/times.csv"
}

verdict() {  # RATIO TARGET
  awk -v r="$1" -v t="$2" 'BEGIN { printf "ratio %4.2fx (target <= %sx: %s)", r, t, r <= t ? "ok" : "MISSED" }'
}

# Start-up: a tiny page, checked 200 times over.
"$here/make-page.sh" 300 "$work/tiny.html"
read -r ours theirs < <(medians 200 pagesentry-check "$check --raw $work/tiny.html" \
  ripgrep "rg -F -i -c -f $patterns $work/tiny.html" -N)
summary "Start-up, 200 runs on a 300-byte page (medians per run):"
summary "  ripgrep $(awk -v t="$theirs" 'BEGIN { printf "%.2f ms", t * 1000 }')   pagesentry-check $(awk -v t="$ours" 'BEGIN { printf "%.2f ms", t * 1000 }')   $(verdict "$(awk -v a="$ours" -v b="$theirs" 'BEGIN { print a / b }')" 1.5)"

# Standard input through a pipe against the file named.
"$here/make-page.sh" 200M "$work/page.html"
read -r piped named < <(medians 5 stdin "cat $work/page.html | $check --raw -" \
  file "cat /dev/null | $check --raw $work/page.html")
summary "A 200 MiB page through a pipe against the file named (medians, both under a shell):"
summary "  named $(awk -v t="$named" 'BEGIN { printf "%.0f ms", t * 1000 }')   piped $(awk -v t="$piped" 'BEGIN { printf "%.0f ms", t * 1000 }')   $(verdict "$(awk -v a="$piped" -v b="$named" 'BEGIN { print a / b }')" 1.5)"
rm -f "$work/page.html"

# A walk of 10,000 pages of 10 KB in 100 folders.
"$here/make-page.sh" 10000 "$work/one.html"
mkdir -p "$work/tree"
for d in $(seq -w 0 99); do
  mkdir "$work/tree/$d"
  for f in $(seq -w 0 99); do cp "$work/one.html" "$work/tree/$d/$f.html"; done
done
read -r ours theirs < <(medians 10 pagesentry-check "$check --raw $work/tree" \
  ripgrep "rg -F -i -c -f $patterns $work/tree" -N)
walk_kib=$(/usr/bin/time -f %M "$check" --raw "$work/tree" 2>&1 >/dev/null | tail -1)
one_kib=$(/usr/bin/time -f %M "$check" --raw "$work/one.html" 2>&1 >/dev/null | tail -1)
summary "A walk of 10,000 pages of 10 KB (medians):"
summary "  ripgrep $(awk -v t="$theirs" 'BEGIN { printf "%.0f ms", t * 1000 }')   pagesentry-check $(awk -v t="$ours" 'BEGIN { printf "%.0f ms", t * 1000 }')   $(verdict "$(awk -v a="$ours" -v b="$theirs" 'BEGIN { print a / b }')" 0.5)"
summary "  peak memory: walk $((walk_kib / 1024)) MiB, one page $((one_kib / 1024)) MiB"
if grep -q outliers "$work/hyperfine.err"; then summary "  (hyperfine saw statistical outliers: the machine was busy)"; fi

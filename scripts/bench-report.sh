#!/usr/bin/env bash
# Times pagesentry-report on a scan of a million result lines (a generated crawl of 200
# hosts, 30% of the pages with warnings, 3% failed): the HTML summary, and the comparison
# with a second scan of the same crawl in which 2% of the pages changed; and the comparison
# of two one-line scans of one target with 120,000 distinct rules each (half of them
# changed), which must stay linear in the rules. Prints the whole-process medians
# (hyperfine) and peak memory with the targets beside them.
#   scripts/bench-report.sh BUILD_DIR   (a Release build: BUILD_DIR/report/pagesentry-report,
#                                        BUILD_DIR/bench/report/report_bench)
# Summary lines are also appended to the file named by $PAGESENTRY_BENCH_SUMMARY, if set.
set -euo pipefail

[[ $# -eq 1 ]] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
build=$(realpath "$1")
report=$build/report/pagesentry-report
generator=$build/bench/report/report_bench
for exe in "$report" "$generator"; do
  [[ -x $exe ]] || { echo "$0: $exe is not built" >&2; exit 1; }
done
for tool in hyperfine /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is missing: run scripts/install-deps.sh bench" >&2; exit 1; }
done

lines=1000000
runs=5
# Targets, in seconds: the summary of one scan, the comparison of two.
target_summary=2
target_diff=4
# The comparison of one line of wide_rules rules with another: about as long as reading
# them (the summary reads such a line in well under a second).
wide_rules=120000
target_wide=1

work=$(mktemp -d "${TMPDIR:-/tmp}/pagesentry-bench-report-XXXXXX")
trap 'rm -rf "$work"' EXIT

summary() {
  echo "$*"
  if [[ -n ${PAGESENTRY_BENCH_SUMMARY:-} ]]; then echo "$*" >>"$PAGESENTRY_BENCH_SUMMARY"; fi
}

echo "Writing two scans of $lines result lines ..."
"$generator" --write-scan="$work/old.jsonl" --lines=$lines
"$generator" --write-scan="$work/new.jsonl" --lines=$lines --changed
old_bytes=$(stat -c %s "$work/old.jsonl")
"$generator" --write-scan="$work/wide-old.jsonl" --wide=$wide_rules
"$generator" --write-scan="$work/wide-new.jsonl" --wide=$wide_rules --changed

# The comparison ends with status 1 (new findings): hyperfine must not take it for a
# failure, so check here first that it is exactly that.
status=0
"$report" --diff "$work/old.jsonl" "$work/new.jsonl" >"$work/diff.jsonl" || status=$?
[[ $status -eq 1 ]] || { echo "$0: --diff ended with status $status, expected 1" >&2; exit 1; }
"$report" --html "$work/report.html" "$work/old.jsonl"

hyperfine -N -i --style none --warmup 1 --runs "$runs" --export-csv "$work/times.csv" \
  -n summary "$report --html $work/report.html $work/old.jsonl" \
  -n diff "$report --diff $work/old.jsonl $work/new.jsonl" \
  -n wide "$report --diff $work/wide-old.jsonl $work/wide-new.jsonl" \
  >/dev/null 2>"$work/hyperfine.err" || { cat "$work/hyperfine.err" >&2; exit 1; }
/usr/bin/time -f %M -o "$work/peak-summary" "$report" --html "$work/report.html" "$work/old.jsonl"
# time(1) notes the status 1 before the figure; the last line is the figure.
/usr/bin/time -f %M -o "$work/peak-diff" "$report" --diff "$work/old.jsonl" "$work/new.jsonl" \
  >/dev/null || true
peak_summary=$(tail -1 "$work/peak-summary")
peak_diff=$(tail -1 "$work/peak-diff")

summary "pagesentry-report on $lines result lines ($((old_bytes >> 20)) MiB a scan; whole-process medians, hyperfine):"
# The CPU time (user and system) beside each median: on a machine shared with other work the
# median grows with the load, the CPU time does not.
summary "$(awk -F, -v bytes="$old_bytes" -v ts="$target_summary" -v td="$target_diff" \
               -v ps="$peak_summary" -v pd="$peak_diff" '
  NR > 1 { median[$1] = $4; cpu[$1] = $5 + $6 }
  END {
    s = median["summary"]; d = median["diff"];
    printf "  summary (HTML)  %6.3f s (%5.0f MB/s, CPU %5.3f s)   target < %s s: %s   peak memory %.1f MiB\n",
           s, bytes / s / 1e6, cpu["summary"], ts, s < ts ? "ok" : "MISSED", ps / 1024;
    printf "  diff of two     %6.3f s (%5.0f MB/s, CPU %5.3f s)   target < %s s: %s   peak memory %.1f MiB",
           d, 2 * bytes / d / 1e6, cpu["diff"], td, d < td ? "ok" : "MISSED", pd / 1024;
  }' "$work/times.csv")"
summary "$(awk -F, -v rules="$wide_rules" -v tw="$target_wide" '
  NR > 1 { median[$1] = $4; cpu[$1] = $5 + $6 }
  END {
    w = median["wide"];
    printf "  diff of one line of %d rules with another   %6.3f s (CPU %5.3f s)   target < %s s: %s",
           rules, w, cpu["wide"], tw, w < tw ? "ok" : "MISSED";
  }' "$work/times.csv")"
if grep -q "outliers" "$work/hyperfine.err"; then
  summary "  (hyperfine saw statistical outliers: the machine was busy)"
fi

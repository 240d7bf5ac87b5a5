#!/usr/bin/env bash
# Runs every benchmark of a Release build: each Google Benchmark executable built under
# BUILD_DIR/bench, then the whole-process comparisons (page fetch against curl, many hosts
# at once against curl -Z, file check against ripgrep, a web archive against gzip -dc, the
# window's check against pagesentry-check) and pagesentry-report on a million result
# lines, and ends with one summary of the figures. `make bench` calls this.
#   scripts/run-benchmarks.sh BUILD_DIR
# Generated data lives in temporary directories that are removed at the end.
set -euo pipefail

[[ $# -eq 1 ]] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "$1")

work=$(mktemp -d "${TMPDIR:-/tmp}/pagesentry-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export PAGESENTRY_BENCH_SUMMARY=$work/summary.txt
: >"$PAGESENTRY_BENCH_SUMMARY"
failed=()
# Repetitions of every Google Benchmark row; the summary shows their medians, which a
# busy machine (other work sharing the cores) moves less than it moves single runs.
repetitions=${PAGESENTRY_BENCH_REPETITIONS:-3}

mapfile -t executables < <(find "$build/bench" -type f -executable -not -path '*/CMakeFiles/*' | sort)
for exe in "${executables[@]}"; do
  name=${exe#"$build/"}
  echo "== $name"
  csv="$work/$(basename "$exe").csv"
  if ! "$exe" --benchmark_out="$csv" --benchmark_out_format=csv \
      --benchmark_repetitions="$repetitions"; then
    failed+=("$name")
    continue
  fi
  # One line per benchmark: its median wall-clock time per iteration, the MB/s that this
  # wall-clock time gives when it reports bytes, and its label (a memory benchmark puts
  # its figures there; the label is taken from the repetitions' own rows). Google
  # Benchmark derives bytes_per_second from CPU time unless the row measures real time
  # (its name then ends in /real_time), so the bytes per iteration are recovered as
  # bytes_per_second times the time it was derived from. Names and labels are quoted and
  # may hold commas; the other columns are plain numbers.
  {
    echo "$name:  (median of $repetitions runs: wall-clock time, MB/s from that time)"
    awk '
      # Splits a CSV line into f[1..n], honouring double quotes; returns n.
      function csv(line, f,    n, i, c, field, quoted) {
        n = 0; field = ""; quoted = 0;
        for (i = 1; i <= length(line); i++) {
          c = substr(line, i, 1);
          if (quoted) {
            if (c == "\"") {
              if (substr(line, i + 1, 1) == "\"") { field = field c; i++ } else quoted = 0;
            } else field = field c;
          } else if (c == "\"") quoted = 1;
          else if (c == ",") { f[++n] = field; field = "" }
          else field = field c;
        }
        f[++n] = field;
        return n;
      }
      /^"?name"?,/ { started = 1; next }
      !started { next }
      {
        csv($0, f);  # name, iterations, real_time, cpu_time, time_unit, bytes/s, items/s, label
        name = f[1];
        if (name ~ /_(mean|stddev|cv)$/) next;
        if (name !~ /_median$/) { label[name] = f[8]; next; }
        name = substr(name, 1, length(name) - 7);
        line = sprintf("  %-48s %12.3f %-2s", name, f[3], f[5]);
        if (f[6] != "" && f[3] > 0) {
          rate = f[6];
          if (name !~ /\/real_time$/) rate = rate * f[4] / f[3];
          line = line sprintf(" %9.1f MB/s", rate / 1e6);
        }
        if (label[name] != "") line = line "   " label[name];
        print line;
      }' "$csv"
  } >>"$PAGESENTRY_BENCH_SUMMARY"
done
[[ ${#executables[@]} -gt 0 ]] || echo "(no Google Benchmark executables under $build/bench)"

for script in bench-fetch.sh bench-tls.sh bench-jobs.sh bench-check-file.sh bench-batch.sh \
              bench-decompress.sh bench-warc.sh bench-resume.sh bench-window.sh bench-report.sh; do
  echo "== scripts/$script"
  "$here/$script" "$build" || failed+=("scripts/$script")
done

echo
echo "==================== Summary ===================="
cat "$PAGESENTRY_BENCH_SUMMARY"
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "Failed: ${failed[*]}" >&2
  exit 1
fi

#!/usr/bin/env bash
# Runs every benchmark of a Release build: each Google Benchmark executable built under
# BUILD_DIR/bench, then the whole-process comparisons (page fetch against curl, file check
# against ripgrep, a web archive against gzip -dc, the window's check against
# pagesentry-check), and ends with one summary
# of the figures. `make bench` calls this.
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

mapfile -t executables < <(find "$build/bench" -type f -executable -not -path '*/CMakeFiles/*' | sort)
for exe in "${executables[@]}"; do
  name=${exe#"$build/"}
  echo "== $name"
  csv="$work/$(basename "$exe").csv"
  if ! "$exe" --benchmark_out="$csv" --benchmark_out_format=csv; then
    failed+=("$name")
    continue
  fi
  # One line per benchmark: name, time per iteration and throughput when it reports one.
  # Google Benchmark quotes the name field; the columns after it are plain numbers.
  {
    echo "$name:"
    awk -F, '
      /^"?name"?,/ { started = 1; next }
      !started { next }
      {
        if (substr($0, 1, 1) == "\"") {
          end = index(substr($0, 2), "\"");
          name = substr($0, 2, end - 1);
          rest = substr($0, end + 3);
        } else {
          name = $1;
          rest = substr($0, length($1) + 2);
        }
        split(rest, f, ",");  # iterations, real_time, cpu_time, time_unit, bytes_per_second, ...
        line = sprintf("  %-48s %12.3f %s", name, f[2], f[4]);
        if (f[5] != "") line = line sprintf("   %9.1f MB/s", f[5] / 1e6);
        print line;
      }' "$csv"
  } >>"$PAGESENTRY_BENCH_SUMMARY"
done
[[ ${#executables[@]} -gt 0 ]] || echo "(no Google Benchmark executables under $build/bench)"

for script in bench-fetch.sh bench-check-file.sh bench-batch.sh bench-warc.sh bench-window.sh; do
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

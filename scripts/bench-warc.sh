#!/usr/bin/env bash
# Whole-process check of a web archive: pagesentry-check --json over a gzip-per-record
# WARC file of about 500 MB of records (typical pages: request and response records, one
# payload in ten gzip-coded), against its peers merely unpacking the same file, in the
# same rounds: `libdeflate-gunzip -c` on one thread (target <= 0.8x) and `gzip -dc`
# (target <= 0.15x). The limit is libdeflate on every core plus the search: the peer's
# time shared by the cores, plus pagesentry-check over the same records unpacked (a plain
# WARC file, whose records are checked on every core already); ambition: within 1.2x of
# it. Also: --threads 1, peak memory, and MB/s of records per core.
#   scripts/bench-warc.sh BUILD_DIR [SIZE_MB] [ROUNDS]   (BUILD_DIR/cli/pagesentry-check, Release)
# Each round times every command once, the order turned by one each round, so that a
# machine busy with other work weighs on all alike; the figures are medians over rounds.
# Summary lines are also appended to the file named by $PAGESENTRY_BENCH_SUMMARY, if set.
set -euo pipefail

[[ $# -ge 1 ]] || { echo "usage: $0 BUILD_DIR [SIZE_MB] [ROUNDS]" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
check=$(realpath "$1")/cli/pagesentry-check
size_mb=${2:-500}
rounds=${3:-7}
[[ -x $check ]] || { echo "$0: $check is not built" >&2; exit 1; }
for tool in gzip libdeflate-gunzip /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is missing: run scripts/install-deps.sh bench" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/pagesentry-bench-warc-XXXXXX")
trap 'rm -rf "$work"' EXIT
summary() {
  echo "$*"
  if [[ -n ${PAGESENTRY_BENCH_SUMMARY:-} ]]; then echo "$*" >>"$PAGESENTRY_BENCH_SUMMARY"; fi
}

"$here/make-page.sh" 4M "$work/page.html"
/usr/bin/python3 "$here/make-warc.py" "$work/page.html" "$size_mb" "$work/crawl.warc.gz" >/dev/null
gzip -dc "$work/crawl.warc.gz" >"$work/crawl.warc"
records=$(stat -c %s "$work/crawl.warc")
packed=$(stat -c %s "$work/crawl.warc.gz")
cores=$(nproc)

names=(ours ours1 libdeflate gzip plain)
commands=(
  "$check --json --exit-zero $work/crawl.warc.gz"
  "$check --json --exit-zero --threads 1 $work/crawl.warc.gz"
  "libdeflate-gunzip -c $work/crawl.warc.gz"
  "gzip -dc $work/crawl.warc.gz"
  "$check --json --exit-zero $work/crawl.warc"
)
# Milliseconds of one run of command $1 (output thrown away), and of the CPU time it took
# (user and system, every thread): on a machine busy with other work a process of many
# threads gets a larger share than one of one thread, so the CPU time tells what the wall
# time on an idle machine can at best be (CPU time over the cores).
run_ms() {
  local start end cpu
  start=$(date +%s%N)
  cpu=$(/usr/bin/time -f '%U %S' ${commands[$1]} 2>&1 >/dev/null | tail -1)
  end=$(date +%s%N)
  echo "$(((end - start) / 1000000)) $(awk -v u="${cpu% *}" -v s="${cpu#* }" 'BEGIN { printf "%d", (u + s) * 1000 }')"
}
for i in "${!names[@]}"; do ${commands[$i]} >/dev/null; done  # warm the page cache
: >"$work/times"
for ((round = 0; round < rounds; round++)); do
  for ((k = 0; k < ${#names[@]}; k++)); do
    i=$(((k + round) % ${#names[@]}))
    echo "$round ${names[$i]} $(run_ms "$i")" >>"$work/times"
  done
done
# The median of each command, and of each ratio taken within a round (its spread too).
stats=$(awk -v cores="$cores" '
  function median(list, n,   sorted, i, j, t) {
    for (i = 1; i <= n; i++) sorted[i] = list[i]
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (sorted[j] < sorted[i]) { t = sorted[i]; sorted[i] = sorted[j]; sorted[j] = t }
    return n % 2 ? sorted[(n + 1) / 2] : (sorted[n / 2] + sorted[n / 2 + 1]) / 2
  }
  function spread(list, n,   lo, hi, i) {
    lo = hi = list[1]
    for (i = 2; i <= n; i++) { if (list[i] < lo) lo = list[i]; if (list[i] > hi) hi = list[i] }
    return sprintf("%.2f-%.2f", lo, hi)
  }
  { t[$1, $2] = $3; c[$1, $2] = $4; if ($1 + 1 > n) n = $1 + 1 }
  END {
    for (r = 0; r < n; r++) {
      ours[r + 1] = t[r, "ours"]; ours1[r + 1] = t[r, "ours1"]; ld[r + 1] = t[r, "libdeflate"]
      gz[r + 1] = t[r, "gzip"]; pl[r + 1] = t[r, "plain"]
      limit[r + 1] = t[r, "libdeflate"] / cores + t[r, "plain"]
      rld[r + 1] = ours[r + 1] / ld[r + 1]; rgz[r + 1] = ours[r + 1] / gz[r + 1]
      rlim[r + 1] = ours[r + 1] / limit[r + 1]
      cours[r + 1] = c[r, "ours"]; cld[r + 1] = c[r, "libdeflate"]
    }
    printf "%d %d %d %d %d %d %.2f %s %.3f %s %.2f %s %d %d\n", median(ours, n), median(ours1, n),
      median(ld, n), median(gz, n), median(pl, n), median(limit, n), median(rld, n),
      spread(rld, n), median(rgz, n), spread(rgz, n), median(rlim, n), spread(rlim, n),
      median(cours, n), median(cld, n)
  }' "$work/times")
read -r ours ours1 ld gz plain limit r_ld s_ld r_gz s_gz r_lim s_lim cpu_ours cpu_ld <<<"$stats"
peak_kib=$(/usr/bin/time -f %M "$check" --json --exit-zero "$work/crawl.warc.gz" 2>&1 >/dev/null | tail -1)
lines=$("$check" --json --exit-zero --stats "$work/crawl.warc.gz" | tail -1)

summary "A gzip-per-record WARC: $((records / 1000000)) MB of records, $((packed / 1000000)) MB packed (medians of $rounds rotated rounds, $cores cores, load $(cut -d' ' -f1 /proc/loadavg)):"
summary "  pagesentry-check ${ours} ms (--threads 1: ${ours1} ms)   libdeflate-gunzip -c ${ld} ms   gzip -dc ${gz} ms"
summary "  $(awk -v r="$r_ld" -v s="$s_ld" 'BEGIN { printf "ratio to libdeflate-gunzip %.2fx (spread %s; target <= 0.8x: %s)", r, s, r <= 0.8 ? "ok" : "MISSED" }')"
summary "  $(awk -v r="$r_gz" -v s="$s_gz" 'BEGIN { printf "ratio to gzip -dc %.3fx (spread %s; target <= 0.15x: %s)", r, s, r <= 0.15 ? "ok" : "MISSED" }')"
summary "  $(awk -v r="$r_lim" -v s="$s_lim" -v l="$limit" -v p="$plain" 'BEGIN { printf "limit %.0f ms (libdeflate over the cores + the plain WARC checked, %d ms): %.2fx of it (spread %s; ambition <= 1.2x: %s)", l, p, r, s, r <= 1.2 ? "met" : "not met" }')"
summary "  $(awk -v o="$cpu_ours" -v l="$cpu_ld" -v c="$cores" 'BEGIN { printf "CPU time: pagesentry-check %d ms, libdeflate-gunzip %d ms; spread over %d idle cores at best %.2fx of libdeflate-gunzip", o, l, c, o / c / l }')"
summary "  $(awk -v r="$records" -v a="$ours" -v c="$cores" 'BEGIN { printf "%.0f MB/s of records, %.0f MB/s per core", r / a / 1e3, r / a / 1e3 / c }')   peak memory $((peak_kib / 1024)) MiB"
summary "  summary line: $lines"

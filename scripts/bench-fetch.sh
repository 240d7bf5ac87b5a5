#!/usr/bin/env bash
# Times `pagesentry-check --raw URL` against `curl -s -o /dev/null URL` on pages served by a
# private nginx on loopback: a 100 MB, a 1 MB and a 10 KB page, then 200 checks of the 10 KB
# page in one run (one connection) against one curl run with the same 200 URLs, then the peak
# memory of checking the 100 MB page. Prints medians, ratios and the targets beside them.
#   scripts/bench-fetch.sh BUILD_DIR      (BUILD_DIR/cli/pagesentry-check, a Release build)
# Summary lines are also appended to the file named by $PAGESENTRY_BENCH_SUMMARY, if set.
set -euo pipefail

[[ $# -eq 1 ]] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
check=$(realpath "$1")/cli/pagesentry-check
[[ -x $check ]] || { echo "$0: $check is not built" >&2; exit 1; }
for tool in hyperfine curl /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is missing: run scripts/install-deps.sh bench" >&2; exit 1; }
done

# Runs per measurement: start-up dominates the small pages, so they get more.
runs_small=30
runs_large=10
checks_in_one_run=200
# Targets: ratio of our median to curl's, and peak memory over page size.
target_small=1.5
target_large=1.5
ambition_large=1.0
target_many=2.0
target_memory=2.5

work=$(mktemp -d "${TMPDIR:-/tmp}/pagesentry-bench-fetch-XXXXXX")
trap '"$here/nginx-fixture.sh" stop "$work/nginx"; rm -rf "$work"' EXIT
port=$("$here/nginx-fixture.sh" start "$work/nginx")
base=http://127.0.0.1:$port

echo "Making pages (100M, 1M, 10K) ..."
for size in 100M 1M 10K; do "$here/make-page.sh" "$size" "$work/nginx/html/page-$size.html"; done

# A note when hyperfine warned of outliers (other work on the machine during a run).
outliers() {  # FILE
  if grep -q "outliers" "$1"; then echo "  (hyperfine saw statistical outliers: the machine was busy)"; fi
}

summary() {
  echo "$*"
  if [[ -n ${PAGESENTRY_BENCH_SUMMARY:-} ]]; then echo "$*" >>"$PAGESENTRY_BENCH_SUMMARY"; fi
}

# A check that fails or finds a warning would time the wrong thing: stop before timing.
sanity() {  # URL...
  local output status=0
  output=$("$check" --raw "$@") || status=$?
  if [[ $status -ne 0 || -n $output ]]; then
    echo "$0: pagesentry-check --raw $1 ... ended with status $status, output ${#output} bytes" >&2
    exit 1
  fi
}

# Times both commands and prints one summary row: medians, our ratio to curl, the target.
compare() {  # LABEL RUNS TARGET CURL_COMMAND CHECK_COMMAND [AMBITION]
  local label=$1 runs=$2 target=$3 csv="$work/$RANDOM.csv"
  hyperfine -N --style none --warmup 3 --runs "$runs" --export-csv "$csv" \
    -n curl "$4" -n pagesentry-check "$5" >/dev/null 2>"$work/hyperfine.err" ||
    { cat "$work/hyperfine.err" >&2; exit 1; }
  summary "$(awk -F, -v label="$label" -v target="$target" -v ambition="${6:-}" '
    NR > 1 { median[$1] = $4 }
    END {
      ratio = median["pagesentry-check"] / median["curl"];
      goal = "target <= " target "x" (ambition != "" ? ", ambition " ambition "x" : "");
      printf "  %-21s curl %8.2f ms   pagesentry-check %8.2f ms   ratio %5.2fx  (%s: %s)",
             label, median["curl"] * 1000, median["pagesentry-check"] * 1000, ratio, goal,
             ratio <= target ? "ok" : "MISSED";
    }' "$csv")"
  outliers "$work/hyperfine.err"
}

# Distinct connections of the access log lines written since it was last emptied. nginx
# logs a request just after its response went out, so give the last line a moment.
connections_used() {
  sleep 0.2
  awk '{ print $1 }' "$work/nginx/access.log" | sort -u | wc -l
}

echo "Checking that every page checks clean ..."
for size in 100M 1M 10K; do sanity "$base/page-$size.html"; done

many=()
for ((i = 0; i < checks_in_one_run; i++)); do many+=("$base/page-10K.html"); done
curl_many="curl -s"
for url in "${many[@]}"; do curl_many+=" -o /dev/null $url"; done

: >"$work/nginx/access.log"  # nginx appends, so emptying it in place is safe
sanity "${many[@]}"
ours=$(connections_used)
: >"$work/nginx/access.log"
$curl_many
theirs=$(connections_used)

summary "Page fetch from a local nginx (whole-process medians, hyperfine):"
compare "10 KB page" "$runs_small" "$target_small" \
  "curl -s -o /dev/null $base/page-10K.html" "$check --raw $base/page-10K.html"
compare "1 MB page" "$runs_small" "$target_small" \
  "curl -s -o /dev/null $base/page-1M.html" "$check --raw $base/page-1M.html"
compare "100 MB page" "$runs_large" "$target_large" \
  "curl -s -o /dev/null $base/page-100M.html" "$check --raw $base/page-100M.html" "$ambition_large"
compare "200 x 10 KB, one run" "$runs_small" "$target_many" "$curl_many" "$check --raw ${many[*]}"
summary "    connections that carried the $checks_in_one_run requests: pagesentry-check $ours, curl $theirs"

page_bytes=$(stat -c %s "$work/nginx/html/page-100M.html")
peak_kib=$(/usr/bin/time -f %M "$check" --raw "$base/page-100M.html" 2>&1 >/dev/null | tail -1)
curl_kib=$(/usr/bin/time -f %M curl -s -o /dev/null "$base/page-100M.html" 2>&1 >/dev/null | tail -1)
summary "$(awk -v peak="$peak_kib" -v bytes="$page_bytes" -v target="$target_memory" -v curl="$curl_kib" 'BEGIN {
  ratio = peak * 1024 / bytes;
  printf "  peak memory, 100 MB page: %.1f MiB = %.2fx the page (target <= %sx: %s); curl %.1f MiB",
         peak / 1024, ratio, target, ratio <= target ? "ok" : "MISSED", curl / 1024;
}')"

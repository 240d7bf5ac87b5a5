#!/usr/bin/env bash
# Times pagesentry-check on many URLs of many hosts against `curl -Z` (parallel transfers)
# on the same URLs, served by a loopback server on 127.0.0.1 ... 127.0.0.N
# (scripts/bench-delay-server.py):
#   200 URLs on 200 hosts, each answering after 50 ms, both with 50 connections at once
#                                                               (target <= 1.5x curl's time)
#   60 URLs on one host answering after 50 ms: connections used and open at once (target:
#     one, never two) and the time, against the host's own 60 x 50 ms
#   10,000 URLs on 100 hosts answering at once: requests per second of both, and peak memory
#   scripts/bench-jobs.sh BUILD_DIR      (BUILD_DIR/cli/pagesentry-check, a Release build)
# Summary lines are also appended to the file named by $PAGESENTRY_BENCH_SUMMARY, if set.
set -euo pipefail

[[ $# -eq 1 ]] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
check=$(realpath "$1")/cli/pagesentry-check
[[ -x $check ]] || { echo "$0: $check is not built" >&2; exit 1; }
for tool in hyperfine curl /usr/bin/time /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is missing: run scripts/install-deps.sh bench" >&2; exit 1; }
done

runs=${PAGESENTRY_BENCH_REPETITIONS:-5}
parallel=50        # curl's --parallel-max, and our --jobs for the comparison
target_spread=1.5  # 200 hosts: our time over curl's
delay_ms=50

work=$(mktemp -d "${TMPDIR:-/tmp}/pagesentry-bench-jobs-XXXXXX")
server_pid=
stop_server() {
  if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  server_pid=
}
trap 'stop_server; rm -rf "$work"' EXIT

summary() {
  echo "$*"
  if [[ -n ${PAGESENTRY_BENCH_SUMMARY:-} ]]; then echo "$*" >>"$PAGESENTRY_BENCH_SUMMARY"; fi
}

start_server() {  # HOSTS DELAY_MS
  stop_server
  rm -f "$work/port"
  /usr/bin/python3 "$here/bench-delay-server.py" "$1" "$2" "$work/port" &
  server_pid=$!
  for ((i = 0; i < 500; i++)); do [[ -s $work/port ]] && break; sleep 0.02; done
  [[ -s $work/port ]] || { echo "$0: the loopback server did not start" >&2; exit 1; }
  port=$(<"$work/port")
}

# What the server saw since it was last asked (a JSON object), and a fresh count.
server_stats() { curl -s "http://127.0.0.1:$port/_stats"; }
field() { /usr/bin/python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$@"; }

# URLS FILE -> a curl config fetching each into /dev/null.
curl_config() {
  while read -r url; do printf 'url = "%s"\noutput = "/dev/null"\n' "$url"; done <"$1"
}

# Medians in seconds of two commands, "curl ours".
medians() {  # RUNS CURL_COMMAND CHECK_COMMAND
  hyperfine -N --style none --warmup 1 --runs "$1" --export-csv "$work/times.csv" \
    -n curl "$2" -n pagesentry-check "$3" >/dev/null 2>"$work/hyperfine.err" ||
    { cat "$work/hyperfine.err" >&2; exit 1; }
  awk -F, 'NR > 1 { m[$1] = $4 } END { print m["curl"], m["pagesentry-check"] }' "$work/times.csv"
}

# A run that fails or finds a warning would time the wrong thing: stop before timing.
sanity() {  # LIST
  local output status=0
  output=$("$check" --raw --list "$1") || status=$?
  if [[ $status -ne 0 || -n $output ]]; then
    echo "$0: pagesentry-check --raw --list $1 ended with status $status, output ${#output} bytes" >&2
    exit 1
  fi
}

summary "Many hosts at once, from a loopback server (whole-process medians, hyperfine):"

# 200 URLs on 200 hosts, each answering after 50 ms.
start_server 200 "$delay_ms"
for ((h = 1; h <= 200; h++)); do echo "http://127.0.0.$h:$port/page.html"; done >"$work/spread.txt"
curl_config "$work/spread.txt" >"$work/spread.curl"
sanity "$work/spread.txt"
server_stats >/dev/null
read -r theirs ours < <(medians "$runs" \
  "curl -s -Z --parallel-max $parallel -K $work/spread.curl" \
  "$check --raw --jobs $parallel --list $work/spread.txt")
summary "$(awk -v c="$theirs" -v p="$ours" -v t="$target_spread" -v n="$parallel" 'BEGIN {
  r = p / c;
  printf "  200 URLs, 200 hosts, 50 ms each:  curl -Z %7.1f ms   pagesentry-check --jobs %d %7.1f ms   ratio %5.2fx  (target <= %sx: %s)",
         c * 1000, n, p * 1000, r, t, r <= t ? "ok" : "MISSED" }')"
read -r _ ours_default < <(medians 3 "true" "$check --raw --list $work/spread.txt")
summary "$(awk -v p="$ours_default" 'BEGIN { printf "    with the default --jobs 32: %.1f ms", p * 1000 }')"

# 60 URLs on one host: one connection, and the host's own time.
for ((i = 0; i < 60; i++)); do echo "http://127.0.0.1:$port/page-$i.html"; done >"$work/one-host.txt"
server_stats >/dev/null
start_ns=$(date +%s%N)
sanity "$work/one-host.txt"
elapsed_ms=$((($(date +%s%N) - start_ns) / 1000000))
stats=$(server_stats)
connections=$(field "$stats" connections)
peak_open=$(field "$stats" peak_open_per_host)
peak_busy=$(field "$stats" peak_busy_per_host)
curl_config "$work/one-host.txt" >"$work/one-host.curl"
curl -s -Z --parallel-max "$parallel" -K "$work/one-host.curl" 2>/dev/null
curl_stats=$(server_stats)
verdict=MISSED
[[ $connections -eq 1 && $peak_open -eq 1 && $peak_busy -eq 1 ]] && verdict=ok
summary "  60 URLs, one host, 50 ms each:     pagesentry-check $elapsed_ms ms (the host's own: $((60 * delay_ms)) ms), $connections connection(s), at most $peak_open open and $peak_busy request(s) at once (target: one, never two: $verdict); curl -Z: $(field "$curl_stats" connections) connections, $(field "$curl_stats" peak_busy_per_host) at once"

# 10,000 URLs on 100 hosts answering at once, the hosts taken in turn.
start_server 100 0
for ((i = 0; i < 10000; i++)); do echo "http://127.0.0.$((i % 100 + 1)):$port/page-$i.html"; done >"$work/many.txt"
curl_config "$work/many.txt" >"$work/many.curl"
sanity "$work/many.txt"
read -r theirs ours < <(medians 3 \
  "curl -s -Z --parallel-max $parallel -K $work/many.curl" \
  "$check --raw --list $work/many.txt")
server_stats >/dev/null
our_kib=$(/usr/bin/time -f %M "$check" --raw --list "$work/many.txt" 2>&1 >/dev/null | tail -1)
our_connections=$(field "$(server_stats)" connections)
their_kib=$(/usr/bin/time -f %M curl -s -Z --parallel-max "$parallel" -K "$work/many.curl" 2>&1 >/dev/null | tail -1)
their_connections=$(field "$(server_stats)" connections)
summary "$(awk -v c="$theirs" -v p="$ours" -v om="$our_kib" -v tm="$their_kib" -v n="$parallel" 'BEGIN {
  printf "  10,000 URLs, 100 hosts, at once:   curl -Z --parallel-max %d %7.0f requests/s   pagesentry-check (default --jobs) %7.0f requests/s   ratio %5.2fx\n", n, 10000 / c, 10000 / p, p / c;
  printf "    peak memory: pagesentry-check %.1f MiB, curl %.1f MiB", om / 1024, tm / 1024 }')"
summary "    connections used: pagesentry-check $our_connections, curl $their_connections"

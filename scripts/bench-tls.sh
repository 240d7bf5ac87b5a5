#!/usr/bin/env bash
# Times pagesentry-check against curl over https, both served by one private nginx on
# loopback that listens on 127.0.0.1 ... 127.0.0.100 (one port), its certificate (for
# localhost and those 100 addresses) from a throw-away CA made here with the openssl
# command, which both are given with --cacert:
#   one 300-byte page                                         (target <= 1.5x curl)
#   a 100 MiB page                                            (target <= 1.1x curl)
#   100 URLs on 100 hosts, and 1,000 URLs on 100 hosts taken in turn, with 50 connections
#     at once: --jobs 50 against `curl -Z --parallel-max 50`   (target <= 1.5x curl)
# Each row is timed in rounds that alternate which of the two runs first, so that a
# machine busy with other work slows both alike; the medians of the rounds and their
# ratio are printed, with the spread of the per-round ratios. For the many-host rows, the
# TLS connections each tool opened and how many of their handshakes resumed a session
# (nginx's access log of one extra run each) are printed too.
#   scripts/bench-tls.sh BUILD_DIR      (BUILD_DIR/cli/pagesentry-check, a Release build)
# PAGESENTRY_BENCH_ROUNDS sets the rounds of the slow rows (default 7; the small page runs
# five times as many). Summary lines are also appended to the file named by
# $PAGESENTRY_BENCH_SUMMARY, if set.
set -euo pipefail

[[ $# -eq 1 ]] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
check=$(realpath "$1")/cli/pagesentry-check
[[ -x $check ]] || { echo "$0: $check is not built" >&2; exit 1; }
for tool in curl openssl /usr/sbin/nginx; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is missing: run scripts/install-deps.sh bench" >&2; exit 1; }
done

rounds=${PAGESENTRY_BENCH_ROUNDS:-7}
hosts=100
parallel=50  # curl's --parallel-max, and our --jobs
# Targets: ratio of our median to curl's, same run.
target_page=1.5
target_large=1.1
target_hosts=1.5

work=$(mktemp -d "${TMPDIR:-/tmp}/pagesentry-bench-tls-XXXXXX")
stop_nginx() {
  if [[ -s $work/nginx.pid ]]; then
    local pid
    pid=$(<"$work/nginx.pid")
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < 250; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.02; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
}
trap 'stop_nginx; rm -rf "$work"' EXIT

summary() {
  echo "$*"
  if [[ -n ${PAGESENTRY_BENCH_SUMMARY:-} ]]; then echo "$*" >>"$PAGESENTRY_BENCH_SUMMARY"; fi
}

echo "Making a CA, a certificate for localhost and $hosts addresses, and the pages ..."
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj /CN=bench-ca -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
  -keyout "$work/site.key" -out "$work/site.csr" 2>/dev/null
{
  printf 'subjectAltName=DNS:localhost'
  for ((h = 1; h <= hosts; h++)); do printf ',IP:127.0.0.%d' "$h"; done
  echo
} >"$work/site.ext"
openssl x509 -req -in "$work/site.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -days 2 -extfile "$work/site.ext" -out "$work/site.pem" 2>/dev/null
mkdir -p "$work/html" "$work/tmp"
"$here/make-page.sh" 100M "$work/html/page-100M.html"
"$here/make-page.sh" 300 "$work/html/small.html"

port=0
for ((attempt = 0; attempt < 5; attempt++)); do
  port=$((20000 + RANDOM % 30000))
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && continue
  {
    cat <<EOF
daemon on;
master_process off;
worker_processes 1;
pid "$work/nginx.pid";
error_log "$work/error.log" notice;
events { worker_connections 1024; }
http {
  types { text/html html; }
  log_format tls '\$connection \$ssl_session_reused';
  access_log "$work/access.log" tls buffer=64k flush=100ms;
  client_body_temp_path "$work/tmp/body";
  proxy_temp_path "$work/tmp/proxy";
  fastcgi_temp_path "$work/tmp/fastcgi";
  uwsgi_temp_path "$work/tmp/uwsgi";
  scgi_temp_path "$work/tmp/scgi";
  sendfile on;
  server {
EOF
    for ((h = 1; h <= hosts; h++)); do echo "    listen 127.0.0.$h:$port ssl;"; done
    cat <<EOF
    ssl_certificate "$work/site.pem";
    ssl_certificate_key "$work/site.key";
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_cache shared:bench:4m;
    root "$work/html";
    location / { }
  }
}
EOF
  } >"$work/nginx.conf"
  if /usr/sbin/nginx -p "$work/" -c "$work/nginx.conf" -e "$work/error.log" 2>>"$work/error.log"; then
    break
  fi
  port=0
done
[[ $port -ne 0 ]] || { echo "$0: nginx did not start:" >&2; cat "$work/error.log" >&2; exit 1; }
for ((i = 0; i < 500; i++)); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.02; done

small=https://localhost:$port/small.html
large=https://localhost:$port/page-100M.html
for ((h = 1; h <= hosts; h++)); do echo "https://127.0.0.$h:$port/small.html?$h"; done >"$work/spread.txt"
for ((i = 0; i < 1000; i++)); do
  echo "https://127.0.0.$((i % hosts + 1)):$port/small.html?$i"
done >"$work/turns.txt"
# URLS FILE -> a curl config fetching each into /dev/null.
curl_config() {
  while read -r url; do printf 'url = "%s"\noutput = "/dev/null"\n' "$url"; done <"$1"
}
curl_config "$work/spread.txt" >"$work/spread.curl"
curl_config "$work/turns.txt" >"$work/turns.curl"

# A run that fails or finds a warning would time the wrong thing: stop before timing.
for args in "$small" "$large" "--list $work/spread.txt" "--list $work/turns.txt"; do
  status=0
  # shellcheck disable=SC2086
  output=$("$check" --raw --cacert "$work/ca.pem" --jobs "$parallel" $args) || status=$?
  if [[ $status -ne 0 || -n $output ]]; then
    echo "$0: pagesentry-check on $args ended with status $status: $output" >&2
    exit 1
  fi
done

# Wall-clock seconds of one run of a command (a string, split into words), output dropped.
seconds_of() {
  local start end
  start=$EPOCHREALTIME
  # shellcheck disable=SC2086
  $1 >/dev/null 2>&1 || { echo "$0: failed: $1" >&2; exit 1; }
  end=$EPOCHREALTIME
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.6f\n", e - s }'
}

# ROUNDS CURL_COMMAND OUR_COMMAND -> "curl_median our_median ratio_low ratio_high": one
# warm-up run each, then the rounds, curl first in odd rounds, ours first in even ones.
rotated() {
  local n=$1 theirs=$2 ours=$3 r a b
  seconds_of "$theirs" >/dev/null
  seconds_of "$ours" >/dev/null
  : >"$work/rounds.txt"
  for ((r = 0; r < n; r++)); do
    if ((r % 2 == 0)); then
      a=$(seconds_of "$theirs")
      b=$(seconds_of "$ours")
    else
      b=$(seconds_of "$ours")
      a=$(seconds_of "$theirs")
    fi
    echo "$a $b" >>"$work/rounds.txt"
  done
  # The ratios' spread: the second lowest and second highest of the per-round ratios
  # (the lowest and highest with fewer than five rounds), so one disturbed round does not
  # set it.
  awk '
    function median(v, n,    i, j, t) {
      for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
      return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2;
    }
    { c[NR] = $1; o[NR] = $2; q[NR] = $2 / $1 }
    END {
      mc = median(c, NR); mo = median(o, NR); median(q, NR);
      k = NR >= 5 ? 2 : 1;
      print mc, mo, q[k], q[NR + 1 - k];
    }' "$work/rounds.txt"
}

# LABEL TARGET CURL_MEDIAN OUR_MEDIAN RATIO_LOW RATIO_HIGH
row() {
  awk -v label="$1" -v t="$2" -v c="$3" -v p="$4" -v lo="$5" -v hi="$6" 'BEGIN {
    r = p / c;
    printf "  %-26s curl %9.1f ms   pagesentry-check %9.1f ms   ratio %5.2fx (rounds %.2f-%.2fx)  (target <= %sx: %s)",
           label, c * 1000, p * 1000, r, lo, hi, t, r <= t ? "ok" : "MISSED" }'
}

# The TLS connections a command opened and how many of them resumed a session, by the
# access log of one run of it: "CONNECTIONS RESUMED".
connections_of() {
  local before
  sleep 0.3  # the log's flush interval
  before=$(wc -l <"$work/access.log")
  # shellcheck disable=SC2086
  $1 >/dev/null 2>&1
  sleep 0.3
  tail -n +$((before + 1)) "$work/access.log" | sort -u |
    awk '{ n++; if ($2 == "r") r++ } END { printf "%d %d\n", n, r }'
}

curl_tls="curl -s --cacert $work/ca.pem"
ours="$check --raw --cacert $work/ca.pem"
summary "https from a local nginx, curl against pagesentry-check (whole-process medians of rotated rounds):"
read -r c o lo hi < <(rotated $((rounds * 5)) "$curl_tls -o /dev/null $small" "$ours $small")
summary "$(row "one 300-byte page" "$target_page" "$c" "$o" "$lo" "$hi")"
read -r c o lo hi < <(rotated "$rounds" "$curl_tls -o /dev/null $large" "$ours $large")
summary "$(row "one 100 MiB page" "$target_large" "$c" "$o" "$lo" "$hi")"
for list in spread turns; do
  urls=$(wc -l <"$work/$list.txt")
  read -r c o lo hi < <(rotated "$rounds" "$curl_tls -Z --parallel-max $parallel -K $work/$list.curl" \
    "$ours --jobs $parallel --list $work/$list.txt")
  summary "$(row "$urls URLs on $hosts hosts" "$target_hosts" "$c" "$o" "$lo" "$hi")"
  read -r their_connections their_resumed < <(connections_of \
    "$curl_tls -Z --parallel-max $parallel -K $work/$list.curl")
  read -r our_connections our_resumed < <(connections_of "$ours --jobs $parallel --list $work/$list.txt")
  summary "    TLS connections: curl $their_connections ($their_resumed resumed), pagesentry-check $our_connections ($our_resumed resumed)"
done

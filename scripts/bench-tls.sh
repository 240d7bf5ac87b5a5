#!/usr/bin/env bash
# Times `pagesentry-check --raw https://...` against `curl --cacert ... -o /dev/null` on a
# 100 MB page served over TLS by a private nginx on loopback, its certificate from a
# throw-away CA made here with the openssl command. Prints medians and their ratio.
#   scripts/bench-tls.sh BUILD_DIR      (BUILD_DIR/cli/pagesentry-check, a Release build)
# Summary lines are also appended to the file named by $PAGESENTRY_BENCH_SUMMARY, if set.
set -euo pipefail

[[ $# -eq 1 ]] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
check=$(realpath "$1")/cli/pagesentry-check
[[ -x $check ]] || { echo "$0: $check is not built" >&2; exit 1; }
for tool in hyperfine curl openssl /usr/sbin/nginx; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is missing: run scripts/install-deps.sh bench" >&2; exit 1; }
done

runs=10
# Target: ratio of our median to curl's on the same page, same run.
target=3.0
ambition=1.5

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

echo "Making a CA, a certificate for localhost and a 100 MB page ..."
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj /CN=bench-ca -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
  -keyout "$work/site.key" -out "$work/site.csr" 2>/dev/null
echo "subjectAltName=DNS:localhost" >"$work/site.ext"
openssl x509 -req -in "$work/site.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -days 2 -extfile "$work/site.ext" -out "$work/site.pem" 2>/dev/null
mkdir -p "$work/html" "$work/tmp"
"$here/make-page.sh" 100M "$work/html/page-100M.html"

port=0
for ((attempt = 0; attempt < 5; attempt++)); do
  port=$((20000 + RANDOM % 30000))
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && continue
  cat >"$work/nginx.conf" <<EOF
daemon on;
master_process off;
worker_processes 1;
pid "$work/nginx.pid";
error_log "$work/error.log" notice;
events { worker_connections 64; }
http {
  types { text/html html; }
  access_log off;
  client_body_temp_path "$work/tmp/body";
  proxy_temp_path "$work/tmp/proxy";
  fastcgi_temp_path "$work/tmp/fastcgi";
  uwsgi_temp_path "$work/tmp/uwsgi";
  scgi_temp_path "$work/tmp/scgi";
  sendfile on;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate "$work/site.pem";
    ssl_certificate_key "$work/site.key";
    ssl_protocols TLSv1.2 TLSv1.3;
    root "$work/html";
    location / { }
  }
}
EOF
  if /usr/sbin/nginx -p "$work/" -c "$work/nginx.conf" -e "$work/error.log" 2>>"$work/error.log"; then
    break
  fi
  port=0
done
[[ $port -ne 0 ]] || { echo "$0: nginx did not start:" >&2; cat "$work/error.log" >&2; exit 1; }
for ((i = 0; i < 500; i++)); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.02; done

url=https://localhost:$port/page-100M.html
output=$("$check" --raw --cacert "$work/ca.pem" "$url") ||
  { echo "$0: pagesentry-check failed on $url" >&2; exit 1; }
[[ -z $output ]] || { echo "$0: the page is not clean" >&2; exit 1; }

csv=$work/times.csv
hyperfine -N --style none --warmup 2 --runs "$runs" --export-csv "$csv" \
  -n curl "curl -s --cacert $work/ca.pem -o /dev/null $url" \
  -n pagesentry-check "$check --raw --cacert $work/ca.pem $url" >/dev/null 2>"$work/hyperfine.err" ||
  { cat "$work/hyperfine.err" >&2; exit 1; }
summary "Page fetch over https from a local nginx (whole-process medians, hyperfine):"
summary "$(awk -F, -v target="$target" -v ambition="$ambition" '
  NR > 1 { median[$1] = $4 }
  END {
    ratio = median["pagesentry-check"] / median["curl"];
    printf "  %-21s curl %8.2f ms   pagesentry-check %8.2f ms   ratio %5.2fx  (target <= %sx, ambition %sx: %s)",
           "100 MB page, https", median["curl"] * 1000, median["pagesentry-check"] * 1000, ratio,
           target, ambition, ratio <= ambition ? "ok" : ratio <= target ? "within target" : "MISSED";
  }' "$csv")"
if grep -q outliers "$work/hyperfine.err"; then echo "  (hyperfine saw statistical outliers: the machine was busy)"; fi

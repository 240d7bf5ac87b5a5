#!/usr/bin/env bash
# Starts and stops a private nginx for the benchmarks, the same way the integration tests do:
# one process as the current user, listening on 127.0.0.1 at a free port, with its
# configuration, pid file, logs and temporary files all inside DIR.
#   scripts/nginx-fixture.sh start DIR   serves DIR/html (made if missing); prints the port
#   scripts/nginx-fixture.sh stop DIR    stops the server started in DIR (no-op if none)
# Locations: every file of DIR/html as a static page with keep-alive; the same files below
# /chunked/ (sent with chunked transfer coding); /redirect answers 301 /plain.html.
# DIR/access.log has one line per request: connection number, request number on that
# connection, status, "request URI", Transfer-Encoding, Content-Length.
set -euo pipefail

nginx=/usr/sbin/nginx
# Bounds of our own: nginx comes up in milliseconds; a port that was taken is retried.
start_attempts=5
start_wait_steps=500   # of 0.02 s: 10 s

usage() { echo "usage: $0 start|stop DIR" >&2; exit 2; }
[[ $# -eq 2 ]] || usage
action=$1
dir=$(realpath -m "$2")

write_config() {  # PORT
  cat >"$dir/nginx.conf" <<EOF
daemon on;
master_process off;
worker_processes 1;
pid "$dir/nginx.pid";
error_log "$dir/error.log" notice;
events { worker_connections 256; }
http {
  types { text/html html; }
  default_type application/octet-stream;
  log_format pagesentry '\$connection \$connection_requests \$status "\$request_uri" '
                        '\$sent_http_transfer_encoding \$sent_http_content_length';
  access_log "$dir/access.log" pagesentry;
  client_body_temp_path "$dir/tmp/body";
  proxy_temp_path "$dir/tmp/proxy";
  fastcgi_temp_path "$dir/tmp/fastcgi";
  uwsgi_temp_path "$dir/tmp/uwsgi";
  scgi_temp_path "$dir/tmp/scgi";
  keepalive_timeout 60s;
  keepalive_requests 100000;
  sendfile on;
  gzip off;
  server {
    listen 127.0.0.1:$1;
    root "$dir/html";
    location / { }
    # The SSI filter cannot know the length of what it will emit, so nginx drops the
    # file's Content-Length and frames the same bytes with chunked transfer coding.
    location /chunked/ {
      alias "$dir/html/";
      ssi on;
      ssi_types *;
      chunked_transfer_encoding on;
    }
    location = /redirect { return 301 /plain.html; }
  }
}
EOF
}

# A port that nothing listens on now, from the range above the usual ephemeral ones' start.
pick_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 30000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
}

start() {
  if [[ ! -x $nginx ]]; then
    echo "$0: $nginx is missing: install Debian's nginx-light (scripts/install-deps.sh does)" >&2
    exit 1
  fi
  mkdir -p "$dir/html" "$dir/tmp"
  local attempt port step
  for ((attempt = 0; attempt < start_attempts; attempt++)); do
    port=$(pick_port)
    write_config "$port"
    rm -f "$dir/error.log" "$dir/nginx.pid"
    # With "daemon on" the command returns once the server runs and has written its pid.
    if "$nginx" -p "$dir/" -c "$dir/nginx.conf" -e "$dir/error.log" 2>>"$dir/error.log"; then
      for ((step = 0; step < start_wait_steps; step++)); do
        if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
          echo "$port"
          return
        fi
        sleep 0.02
      done
      stop
      echo "$0: nginx did not accept on port $port" >&2
      exit 1
    fi
    grep -q "Address already in use" "$dir/error.log" || break
  done
  echo "$0: nginx did not start:" >&2
  cat "$dir/error.log" >&2
  exit 1
}

stop() {
  [[ -s $dir/nginx.pid ]] || return 0
  local pid step
  pid=$(<"$dir/nginx.pid")
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((step = 0; step < 250; step++)); do
    # Gone, or a zombie waiting for a parent that may never reap it.
    if ! kill -0 "$pid" 2>/dev/null || [[ $(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null) == Z ]]; then
      rm -f "$dir/nginx.pid"
      return 0
    fi
    sleep 0.02
  done
  kill -KILL "$pid" 2>/dev/null || true
  rm -f "$dir/nginx.pid"
}

case $action in
  start) start ;;
  stop) stop ;;
  *) usage ;;
esac

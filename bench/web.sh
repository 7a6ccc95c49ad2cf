#!/bin/bash
# Speed of the web panel's HTTPS server, measured on loopback only. Prints
# figures and ratios; it is not a test and asserts nothing.
#  1. wrk against GET /api/health and GET /core.js of the real panel (test mode,
#     local directories), side by side with nginx serving the same bytes over TLS.
#  2. New requests timed without and with 2000 idle kept-alive TLS connections.
#  3. GET /api/me timed without and with 8 concurrent logins.
# Usage: bench/web.sh [build-dir]      (default: build; needs wrk, nginx, python3)
# Settings: BENCH_SECONDS (10), BENCH_CONNS (64), BENCH_IDLE (2000), BENCH_N (300),
#           BENCH_ROUNDS (3)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
EXE=$BUILD/redazedivu
SECS=${BENCH_SECONDS:-10}
CONNS=${BENCH_CONNS:-64}
IDLE=${BENCH_IDLE:-2000}
N=${BENCH_N:-300}
ROUNDS=${BENCH_ROUNDS:-3}
CLIENT="python3 bench/webclient.py"
[ -x "$EXE" ] || { echo "missing $EXE: build the redazedivu target first" >&2; exit 1; }

work=$(mktemp -d /tmp/webbench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 100); do
    curl -sk -o /dev/null "https://127.0.0.1:$1/" && return 0
    sleep 0.1
  done
  echo "nothing answers on port $1" >&2; exit 1
}
rps() { awk '/Requests\/sec/ {print $2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# --- the panel, in test mode with local directories -------------------------
export PANEL_DRYRUN=1 PANEL_ETC=$work/etc PANEL_DATA=$work/data PANEL_LOG=$work/log \
       PANEL_RUN=$work/run PANEL_SRV=$work/srv PANEL_OPT=$work/opt
mkdir -p "$PANEL_ETC" "$PANEL_DATA" "$PANEL_LOG" "$PANEL_RUN" "$PANEL_SRV" "$PANEL_OPT"
PASS=$(head -c 12 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
"$EXE" admin passwd bench "$PASS" >/dev/null
PANEL_PORT=$(free_port)
PANEL_LISTEN=127.0.0.1:$PANEL_PORT "$EXE" serve 2>"$work/panel.log" &
pids+=($!)
wait_port "$PANEL_PORT"

# --- nginx with the same certificate and the same bytes ---------------------
NGINX_PORT=$(free_port)
mkdir -p "$work/www/api" "$work/nginx"
curl -sk "https://127.0.0.1:$PANEL_PORT/api/health" >"$work/www/api/health"
curl -sk "https://127.0.0.1:$PANEL_PORT/core.js" >"$work/www/core.js"
cat >"$work/nginx/nginx.conf" <<CONF
user root;
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 8192; }
http {
  access_log off;
  include /etc/nginx/mime.types;
  client_body_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$NGINX_PORT ssl;
    ssl_certificate $PANEL_ETC/tls/cert.pem;
    ssl_certificate_key $PANEL_ETC/tls/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    keepalive_timeout 120s;
    keepalive_requests 100000;
    root $work/www;
    add_header X-Content-Type-Options nosniff always;
    add_header X-Frame-Options DENY always;
    add_header Referrer-Policy same-origin always;
    add_header Content-Security-Policy "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'" always;
    add_header Strict-Transport-Security max-age=31536000 always;
    location = /api/health { default_type application/json; add_header Cache-Control no-store; }
    location / { add_header Cache-Control no-cache; }
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
pids+=($!)
wait_port "$NGINX_PORT"

# The two servers take turns, and the best round of each counts, so that
# other load on the machine hurts both alike. The CPU time the server spent per
# request (user + system, all its processes) does not depend on that load.
cpu_ticks() { local t=0 p; for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done; echo "$t"; }
bench_one() {  # port path pids... -> "requests/s cpu-us-per-request"
  local port=$1 path=$2; shift 2
  local before after out
  before=$(cpu_ticks "$@")
  out=$(wrk -t2 -c"$CONNS" -d"${SECS}s" "https://127.0.0.1:$port$path")
  after=$(cpu_ticks "$@")
  awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" '
    /requests in/ { n = $1 } /Requests\/sec/ { r = $2 }
    END { printf "%s %.1f\n", r, t * 1e6 / hz / n }' <<<"$out"
}
best() { printf '%s\n' "$@" | sort -g | tail -1; }
NGINX_WORKERS=$(pgrep -P "$(cat "$work/nginx/nginx.pid")" | tr '\n' ' ')
echo "== throughput: wrk -t2 -c$CONNS -d${SECS}s, best of $ROUNDS alternating rounds"
for path in /api/health /core.js; do
  ours=() theirs=() ocpu=() tcpu=()
  for _ in $(seq "$ROUNDS"); do
    read -r r c < <(bench_one "$PANEL_PORT" "$path" "${pids[0]}"); ours+=("$r"); ocpu+=("$c")
    # shellcheck disable=SC2086
    read -r r c < <(bench_one "$NGINX_PORT" "$path" $NGINX_WORKERS); theirs+=("$r"); tcpu+=("$c")
  done
  o=$(best "${ours[@]}") t=$(best "${theirs[@]}")
  echo "$path requests/s panel=$o nginx=$t ratio=$(ratio "$o" "$t") (target >= 0.9)"
  echo "   rounds: panel ${ours[*]} / nginx ${theirs[*]}"
  echo "   CPU us per request: panel ${ocpu[*]} / nginx ${tcpu[*]}"
done

echo "== new requests with $IDLE idle kept-alive TLS connections"
$CLIENT latency "$PANEL_PORT" /api/health "$N" | sed 's/^/without: /' | tee "$work/lat0"
coproc HOLD { $CLIENT idle "$PANEL_PORT" "$IDLE"; }
pids+=($HOLD_PID)
read -r ready _ <&"${HOLD[0]}"
[ "$ready" = ready ] || { echo "idle connections failed" >&2; exit 1; }
sleep 2  # let the last handshakes settle
$CLIENT latency "$PANEL_PORT" /api/health "$N" | sed 's/^/with:    /' | tee "$work/lat1"
exec {HOLD[1]}>&-
wait "$HOLD_PID" 2>/dev/null || true
for kind in new-connection kept-alive; do
  a=$(grep "$kind" "$work/lat0" | sed -E 's/.*p50=([0-9.]+)ms.*/\1/')
  b=$(grep "$kind" "$work/lat1" | sed -E 's/.*p50=([0-9.]+)ms.*/\1/')
  echo "$kind p50 with/without = $(ratio "$b" "$a") (target < 2)"
done

echo "== GET /api/me while 8 logins run"
$CLIENT me "$PANEL_PORT" bench "$PASS" "$N" | sed 's/^/without: /' | tee "$work/me0"
$CLIENT logins "$PANEL_PORT" bench "$PASS" 15 &
login_pid=$!
sleep 1
$CLIENT me "$PANEL_PORT" bench "$PASS" "$N" | sed 's/^/with:    /' | tee "$work/me1"
wait "$login_pid"
a=$(sed -E 's/.*p50=([0-9.]+)ms.*/\1/' "$work/me0")
b=$(sed -E 's/.*p50=([0-9.]+)ms.*/\1/' "$work/me1")
echo "GET /api/me p50 delay under logins = $(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", b - a }')ms (target: a few ms)"

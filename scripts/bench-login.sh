#!/bin/bash
# Measures how much concurrent logins delay the session check: latency of
# GET /api/me alone, then while 8 connections log in without pause (each login
# hashes a password and saves the store). Prints both and their difference.
# Not a test: figures vary with the machine.  BUILD=build (default)
set -euo pipefail
cd "$(dirname "$0")/.."
exe=$PWD/${BUILD:-build}/redazedivu
dur=${DURATION:-8}
tmp=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$tmp"' EXIT
for d in etc data log run srv opt; do mkdir -p "$tmp/$d"; done
export PANEL_ETC=$tmp/etc PANEL_DATA=$tmp/data PANEL_LOG=$tmp/log PANEL_RUN=$tmp/run \
       PANEL_SRV=$tmp/srv PANEL_OPT=$tmp/opt PANEL_DRYRUN=1
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
export PANEL_LISTEN=127.0.0.1:$port
url=https://127.0.0.1:$port
pw=bench-passwort-1
"$exe" admin passwd admin "$pw" >/dev/null 2>&1
"$exe" serve 2>"$tmp/serve.log" &
for _ in $(seq 1 100); do curl -ksf "$url/api/health" >/dev/null && break; sleep 0.1; done

body="{\"user\":\"admin\",\"password\":\"$pw\"}"
cookie=$(curl -ks -D - -o /dev/null -H 'X-Requested-With: panel' -H 'Content-Type: application/json' \
  --data "$body" "$url/api/login" | sed -n 's/^[Ss]et-[Cc]ookie: \([^;]*\);.*/\1/p')
[ -n "$cookie" ] || { echo "login failed"; cat "$tmp/serve.log"; exit 1; }

cat >"$tmp/login.lua" <<LUA
wrk.method = "POST"
wrk.body = '$body'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["X-Requested-With"] = "panel"
LUA

me() { wrk -t1 -c4 -d"${dur}s" --latency -H "Cookie: $cookie" "$url/api/me"; }
pick() { awk -v k="$1" '$1==k {print $2}'; }
ms() {  # wrk latency text (us/ms/s) to milliseconds
  awk '{v=$1; if (v ~ /us$/) {sub(/us$/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v*=1000}; printf "%.2f", v}'
}

alone=$(me)
wrk -t2 -c8 -d"$((dur + 2))s" -s "$tmp/login.lua" "$url/api/login" >"$tmp/logins.txt" &
sleep 1
busy=$(me)
wait %2 2>/dev/null || true

for q in 50% 90% 99%; do
  a=$(echo "$alone" | pick "$q" | ms); b=$(echo "$busy" | pick "$q" | ms)
  printf 'GET /api/me p%-3s alone %8s ms   with 8 logins %8s ms   +%s ms\n' "${q%\%}" "$a" "$b" \
    "$(awk -v a="$a" -v b="$b" 'BEGIN{printf "%.2f", b-a}')"
done
echo "requests/s alone: $(echo "$alone" | awk '/Requests\/sec/ {print $2}')," \
     "with logins: $(echo "$busy" | awk '/Requests\/sec/ {print $2}')"
echo "logins/s: $(awk '/Requests\/sec/ {print $2}' "$tmp/logins.txt")"

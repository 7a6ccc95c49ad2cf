#!/bin/bash
# Builds the panel and runs it on this machine in test mode: the agent and the
# web panel with local directories under ./demo, a freshly generated admin
# password printed with the address. Runs until Ctrl-C.
#   PANEL_LISTEN=127.0.0.1:9443 (default)   BUILD=build (default)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
if [ "${SKIP_DEPS:-}" != 1 ]; then bash scripts/install-deps.sh; fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"${JOBS:-2}" --target redazedivu
exe=$PWD/$build/redazedivu

demo=$PWD/demo
mkdir -p "$demo"/{etc,data,log,run,srv,opt}
export PANEL_ETC=$demo/etc PANEL_DATA=$demo/data PANEL_LOG=$demo/log PANEL_RUN=$demo/run \
       PANEL_SRV=$demo/srv PANEL_OPT=$demo/opt PANEL_DRYRUN=1
export PANEL_LISTEN=${PANEL_LISTEN:-127.0.0.1:9443}

"$exe" version
login=$("$exe" admin passwd admin)

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 0' INT TERM

"$exe" agent 2>>"$demo/log/agent.log" &
pids+=($!)
"$exe" serve > >(tee -a "$demo/log/serve.log") 2>&1 &
pids+=($!)

host=${PANEL_LISTEN%:*}
[ -z "$host" ] && host=127.0.0.1
port=${PANEL_LISTEN##*:}
for _ in $(seq 1 100); do
  curl -ksf "https://$host:$port/api/health" >/dev/null 2>&1 && break
  sleep 0.1
done
echo
echo "Panel (Testmodus): https://$host:$port/"
echo "$login"
echo "Daten unter $demo – beenden mit Strg+C"
wait

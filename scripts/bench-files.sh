#!/bin/bash
# Measures the memory of the web panel and the agent while a large file is
# uploaded into a server folder over HTTPS, downloaded again, and the folder
# downloaded as a ZIP made on the fly. Runs the real executable (both
# processes in test mode, whose file actions work on this script's own
# server folder) on loopback, with curl as the browser. For each transfer it
# prints the time and, for serve and agent, the peak resident memory
# (VmHWM, reset before each transfer) and the highest proportional and
# anonymous memory seen while it ran (smaps_rollup, sampled every 0.1 s).
# Not a test: figures vary with the machine.
#   BUILD=build  SIZE_MB=2048
set -euo pipefail
cd "$(dirname "$0")/.."
exe=$PWD/${BUILD:-build}/redazedivu
size_mb=${SIZE_MB:-2048}
id=be4c40
pass=bench-$$-pass
tmp=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$tmp"' EXIT
for d in etc data log run srv/servers/$id opt; do mkdir -p "$tmp/$d"; done
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
export PANEL_ETC=$tmp/etc PANEL_DATA=$tmp/data PANEL_LOG=$tmp/log PANEL_RUN=$tmp/run \
       PANEL_SRV=$tmp/srv PANEL_OPT=$tmp/opt PANEL_DRYRUN=1 PANEL_LISTEN=127.0.0.1:$port \
       PANEL_VENDOR_URL=http://127.0.0.1:9

"$exe" admin passwd admin "$pass" >/dev/null
python3 - "$tmp/data/store.json" "$id" <<'PY'
import json, sys
f, sid = sys.argv[1], sys.argv[2]
st = json.load(open(f))
st["servers"] = [{"id": sid, "name": "Messung", "game": "paper", "version": "1.21.4", "port": 25565,
                  "ram": 2048, "created": "2026-12-01T10:00:00Z"}]
json.dump(st, open(f, "w"))
PY
"$exe" agent 2>"$tmp/agent.log" &
agent=$!
for _ in $(seq 1 100); do [ -S "$tmp/run/agent.sock" ] && break; sleep 0.1; done
"$exe" serve 2>"$tmp/serve.log" &
serve=$!
base=https://127.0.0.1:$port
for _ in $(seq 1 100); do curl -ksf "$base/api/health" >/dev/null && break; sleep 0.1; done
curl -ksf -c "$tmp/cookies" -H 'X-Requested-With: panel' -H 'Content-Type: application/json' \
  -d "{\"user\":\"admin\",\"password\":\"$pass\"}" "$base/api/login" >/dev/null

big=$tmp/big.bin
head -c $((size_mb << 20)) /dev/urandom >"$big"
api=$base/api/game/servers/$id/files

# Peaks of one process while a command runs: VmHWM (reset first), and the
# highest Pss and Anonymous of smaps_rollup seen.
measure() {
  local label=$1; shift
  for pid in $serve $agent; do echo 5 >"/proc/$pid/clear_refs"; done
  : >"$tmp/samples"
  ( while :; do
      for pid in $serve $agent; do
        awk -v p="$pid" '/^Pss:/ {pss=$2} /^Anonymous:/ {an=$2} END {print p, pss, an}' "/proc/$pid/smaps_rollup"
      done >>"$tmp/samples"
      sleep 0.1
    done ) &
  local sampler=$!
  local start end
  start=$(date +%s.%N)
  "$@"
  end=$(date +%s.%N)
  kill $sampler; wait $sampler 2>/dev/null || true
  for pid in $serve $agent; do
    local name=serve; [ "$pid" = "$agent" ] && name=agent
    local hwm; hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$pid/status")
    read -r pss anon < <(awk -v p="$pid" '$1 == p { if ($2 > a) a = $2; if ($3 > b) b = $3 } END {print a, b}' "$tmp/samples")
    printf '%-22s %-5s peak RSS %7d KiB   peak PSS %7d KiB   peak anonymous %7d KiB\n' "$label" "$name" "$hwm" "$pss" "$anon"
  done
  printf '%-22s %.1f s for %d MiB\n' "$label" "$(echo "$end - $start" | bc)" "$size_mb"
}

for pid in $serve $agent; do
  name=serve; [ "$pid" = "$agent" ] && name=agent
  printf '%-22s %-5s RSS %d KiB\n' "idle" "$name" "$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")"
done
measure "upload" curl -ksf -b "$tmp/cookies" -H 'X-Requested-With: panel' -T "$big" -o /dev/null \
  "$api/upload?path=big.bin"
cmp "$big" "$tmp/srv/servers/$id/big.bin"
measure "download" curl -ksf -b "$tmp/cookies" -o "$tmp/back.bin" "$api/download?path=big.bin"
cmp "$big" "$tmp/back.bin"
rm -f "$tmp/back.bin"
measure "folder as ZIP" curl -ksf -b "$tmp/cookies" -o "$tmp/all.zip" "$api/download?path="
python3 - "$tmp/all.zip" "$big" <<'PY'
import hashlib, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
h = hashlib.sha256()
with z.open("big.bin") as f:
    for chunk in iter(lambda: f.read(1 << 20), b""):
        h.update(chunk)
w = hashlib.sha256()
with open(sys.argv[2], "rb") as f:
    for chunk in iter(lambda: f.read(1 << 20), b""):
        w.update(chunk)
want = w.hexdigest()
assert h.hexdigest() == want, "ZIP content differs"
print("ZIP checked:", [i.filename for i in z.infolist()])
PY

#!/bin/bash
# Measures the root agent's memory while it backs up a server folder with
# many empty files in deep folders (the shape a game user can make to grow
# a walk that keeps a list). Runs the real agent as root, outside test mode,
# in a private mount namespace where a copy of /etc/passwd names the server's
# user, so nothing of this machine's users changes. Prints the agent's peak
# resident memory (VmHWM) before and after the backup, and the time taken.
# Not a test: figures vary with the machine.
#   BUILD=build  FILES=200000  DEPTH=12
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" = 0 ] || { echo "bench-backup: needs root" >&2; exit 1; }
if [ -z "${BENCH_BACKUP_NS:-}" ]; then
  exec env BENCH_BACKUP_NS=1 unshare -m "$0" "$@"
fi
exe=$PWD/${BUILD:-build}/redazedivu
files=${FILES:-200000}
depth=${DEPTH:-12}
id=b0b0b0
uid=4242
tmp=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$tmp"' EXIT
for d in etc data log run srv/servers opt; do mkdir -p "$tmp/$d"; done
chmod 0755 "$tmp" "$tmp/run"

cp /etc/passwd "$tmp/passwd"
echo "gs_$id:x:$uid:$uid::/nonexistent:/usr/sbin/nologin" >>"$tmp/passwd"
mount --bind "$tmp/passwd" /etc/passwd

# FILES empty files in leaf folders DEPTH levels down, 100 to a folder.
python3 - "$tmp/srv/servers/$id" "$files" "$depth" <<'PY'
import os, sys
root, n, depth = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
per = 100
for chain in range((n + per - 1) // per):
    d = os.path.join(root, *[f"d{chain:05d}_{lvl:02d}" for lvl in range(depth)])
    os.makedirs(d, exist_ok=True)
    for i in range(min(per, n - chain * per)):
        open(os.path.join(d, f"f{i:03d}"), "w").close()
PY
chown -R "$uid:$uid" "$tmp/srv/servers/$id"

export PANEL_ETC=$tmp/etc PANEL_DATA=$tmp/data PANEL_LOG=$tmp/log PANEL_RUN=$tmp/run \
       PANEL_SRV=$tmp/srv PANEL_OPT=$tmp/opt
"$exe" agent 2>"$tmp/agent.log" &
agent=$!
for _ in $(seq 1 100); do [ -S "$tmp/run/agent.sock" ] && break; sleep 0.1; done
hwm() { awk '/^VmHWM/ {print $2}' "/proc/$agent/status"; }
before=$(hwm)
start=$(date +%s.%N)
python3 - "$tmp/run/agent.sock" "$id" <<'PY'
import json, socket, sys, time
path, sid = sys.argv[1], sys.argv[2]
def call(action, params):
    s = socket.socket(socket.AF_UNIX)
    s.connect(path)
    s.sendall((json.dumps({"action": action, "params": params}) + "\n").encode())
    data = b""
    while not data.endswith(b"\n"):
        chunk = s.recv(65536)
        if not chunk: break
        data += chunk
    return json.loads(data)
r = call("gs.backup", {"id": sid})
if not r.get("ok"): sys.exit("gs.backup: " + str(r))
job = r["data"]["job"]
while True:
    j = call("job.get", {"id": job})["data"]
    if j["status"] != "running": break
    time.sleep(0.2)
print("job:", j["status"], j.get("error", ""), json.dumps(j.get("result")))
PY
end=$(date +%s.%N)
after=$(hwm)
printf 'agent peak RSS (VmHWM): %s KiB before the backup, %s KiB after (%d files, depth %d), %.1f s\n' \
  "$before" "$after" "$files" "$depth" "$(echo "$end - $start" | bc)"

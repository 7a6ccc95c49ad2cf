# boxlib.sh - helpers for box tests (bash scripts run by ctest through
# panel_box_test, see README.md). Source it:   source "$SDBOX_LIB"
#
#   box_start                     boot the box; the built executable is bound
#                                 at /usr/local/bin/redazedivu, sockprobe at
#                                 /usr/local/bin/sockprobe, the fake-program stub
#                                 at /usr/local/bin/fakeprog_stub; BOX_BIND adds
#                                 more "src:dst" read-only binds. Stopped on exit.
#   box_exec CMD...               run CMD as root inside
#   box_as USER CMD...            run CMD inside as USER (with its groups)
#   box_agent_start [NAME=VAL...] create user and group redazedivu, start the agent
#                                 as root (unit redazedivu-agent, not test mode),
#                                 wait for its socket
#   box_call [--as USER] ACTION [PARAMS]
#                                 one request through the agent socket (as
#                                 redazedivu by default); prints the reply line,
#                                 returns sockprobe's status (0 reply, 1 closed
#                                 without a byte, 2 no connection)
#   box_ok ACTION [PARAMS]        like box_call but fails the test unless "ok"
#                                 is true; prints the reply's data
#   box_wait_job ID [SECONDS]     polls job.get until the job ends; prints the job
#   jget JSON EXPR                evaluates a Python expression on the parsed
#                                 JSON "j" on the host, e.g. jget "$r" 'j["data"]["job"]'
#   check DESC CMD... / fail MSG  assertions; the first failure ends the test
set -euo pipefail

: "${SDBOX:?}" "${SDBOX_BASE:?}" "${PANEL_EXE:?}" "${SOCKPROBE:?}"
export SDBOX_BASE
export SDBOX_NAME=${SDBOX_NAME:-box}
AGENT_SOCK=/run/redazedivu/agent.sock

if [ "$(id -u)" != 0 ]; then
  echo "box tests need root; skipped" >&2
  exit 77
fi

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

check() {
  local desc=$1; shift
  if "$@"; then echo "ok: $desc"; else fail "$desc"; fi
}

box_stop() { "$SDBOX" stop || true; }

box_start() {
  local binds="$PANEL_EXE:/usr/local/bin/redazedivu $SOCKPROBE:/usr/local/bin/sockprobe"
  [ -n "${FAKEPROG_STUB:-}" ] && binds+=" $FAKEPROG_STUB:/usr/local/bin/fakeprog_stub"
  SDBOX_BIND="$binds ${BOX_BIND:-}" "$SDBOX" start
  trap box_stop EXIT
}

box_exec() { "$SDBOX" exec "$@"; }
box_as() { "$SDBOX" as "$@"; }

box_agent_start() {
  box_exec sh -c 'getent group redazedivu >/dev/null || groupadd --system redazedivu'
  box_exec sh -c 'id redazedivu >/dev/null 2>&1 || useradd --system -g redazedivu --no-create-home --shell /usr/sbin/nologin redazedivu'
  local props=() kv
  for kv in "$@"; do props+=("--setenv=$kv"); done
  box_exec systemd-run --unit=redazedivu-agent --property=Restart=no "${props[@]}" /usr/local/bin/redazedivu agent
  for _ in $(seq 1 100); do
    box_exec test -S "$AGENT_SOCK" && box_call --as root ping >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  box_exec journalctl -u redazedivu-agent --no-pager >&2 || true
  fail "agent did not come up"
}

box_call() {
  local user=redazedivu
  if [ "${1:-}" = --as ]; then user=$2; shift 2; fi
  local action=$1 params=${2:-}
  local req
  req=$(python3 -c 'import json,sys; r={"action":sys.argv[1]}
if len(sys.argv)>2 and sys.argv[2]: r["params"]=json.loads(sys.argv[2])
print(json.dumps(r,separators=(",",":")))' "$action" "$params")
  box_as "$user" /usr/local/bin/sockprobe "$AGENT_SOCK" "$req"
}

jget() { python3 -c 'import json,sys; j=json.loads(sys.argv[1]); v=eval(sys.argv[2]); print(v if isinstance(v,str) else json.dumps(v,ensure_ascii=False))' "$1" "$2"; }

box_ok() {
  local r
  r=$(box_call "$@") || fail "$1: no reply"
  [ "$(jget "$r" 'j["ok"]')" = true ] || fail "$1: $r"
  jget "$r" 'j.get("data")'
}

box_wait_job() {
  local id=$1 limit=${2:-120} j
  for _ in $(seq 1 $((limit * 5))); do
    j=$(box_ok job.get "{\"id\":\"$id\"}")
    [ "$(jget "$j" 'j["status"]')" != running ] && { echo "$j"; return 0; }
    sleep 0.2
  done
  fail "job $id still running after ${limit}s"
}

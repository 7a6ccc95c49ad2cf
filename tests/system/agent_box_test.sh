#!/bin/bash
# The agent as root in a real systemd: socket rights, peer refusal with real
# users, ping from the panel's user, a job with its log file.
source "$SDBOX_LIB"

box_start
box_agent_start

check "socket is 0660 root:redazedivu" test "$(box_exec stat -c '%a %U %G' "$AGENT_SOCK")" = "660 root redazedivu"
check "run-time directory is 0755" test "$(box_exec stat -c '%a' /run/redazedivu)" = 755
check "job log directory is 0750" test "$(box_exec stat -c '%a' /var/log/redazedivu/jobs)" = 750

reply=$(box_call ping)
check "ping answers the panel's user" test "$reply" = '{"ok":true,"data":{"version":"0.10.2"}}'
reply=$(box_call --as root ping)
check "ping answers root" test "$reply" = '{"ok":true,"data":{"version":"0.10.2"}}'

box_exec useradd --no-create-home stranger
rc=0; box_call --as stranger ping >/dev/null 2>&1 || rc=$?
check "a user outside the group cannot connect" test "$rc" = 2

# In the group, so the file mode lets it connect: the peer check must refuse.
box_exec useradd --no-create-home -G redazedivu member
member_uid=$(box_exec id -u member)
rc=0; out=$(box_call --as member ping) || rc=$?
check "a member of the group that is not the panel's user gets no byte" test "$rc" = 1 -a -z "$out"
sleep 0.2
check "the refusal is logged" sh -c "'$SDBOX' exec journalctl -u redazedivu-agent --no-pager | grep -q 'Verbindung abgelehnt (uid $member_uid)'"

# A job: switching the (inactive) firewall off runs ufw through the runner.
data=$(box_ok fw.enable '{"on":false}')
id=$(jget "$data" 'j["job"]')
check "job id has the form seconds-counter" sh -c "echo '$id' | grep -Eq '^[0-9]+-1$'"
job=$(box_wait_job "$id")
status=$(jget "$job" 'j["status"]')
check "job ended ($status)" test "$status" = done -o "$status" = failed
logfile=/var/log/redazedivu/jobs/$id.log
check "job log file exists with 0640 root:root" test "$(box_exec stat -c '%a %U %G' "$logfile")" = "640 root root"
same_log() {
  box_exec cat "$logfile" | python3 -c 'import json,sys; sys.exit(sys.stdin.read() != json.loads(sys.argv[1])["log"])' "$job"
}
check "log file holds what job.get shows" same_log
check "log shows the command" sh -c "'$SDBOX' exec cat '$logfile' | grep -q '^\$ ufw'"
list=$(box_ok job.list)
check "job.list shows the job" test "$(jget "$list" 'j[0]["id"]')" = "$id"

echo "agent box test passed"

#!/bin/bash
# The Debian package in a fresh real systemd, offline: install, owners and
# modes, both services, the panel's port held by its socket unit (no other
# user can take it while the panel is stopped, no connection is refused
# while it restarts), the first login over HTTPS, admin passwd, a game
# server created through the API, an upgrade that keeps state, certificate
# and the listening port, remove and purge.
#
# Env (from ctest): SDBOX*, PANEL_EXE, SOCKPROBE, MKDEB (packaging/mkdeb.sh),
# CATALOGUE (fake_catalogue), FAKE_SERVER_JAVA (tests/support/FakeServer.java).
source "$SDBOX_LIB"
: "${MKDEB:?}" "${CATALOGUE:?}" "${FAKE_SERVER_JAVA:?}"
for tool in dpkg-deb dpkg-shlibdeps javac jar; do
  command -v "$tool" >/dev/null || { echo "skipped: needs $tool" >&2; exit 77; }
done

URL=https://127.0.0.1:9443
CAT_PORT=18081
work=$(mktemp -d /tmp/pkgbox-XXXXXX)
chmod 755 "$work"
cleanup() { box_stop; rm -rf "$work"; }
trap cleanup EXIT

# Two packages from the same executable: the second one counts as an upgrade.
deb1=$(bash "$MKDEB" "$PANEL_EXE" "$work/dist" | tail -n 1)
deb2=$(PKG_REVISION_SUFFIX=+1 bash "$MKDEB" "$PANEL_EXE" "$work/dist" | tail -n 1)
deb1=/opt/pkg-test/dist/$(basename "$deb1")
deb2=/opt/pkg-test/dist/$(basename "$deb2")
javac -d "$work/classes" "$FAKE_SERVER_JAVA"
jar cfe "$work/server.jar" FakeServer -C "$work/classes" .
echo "package: $(stat -c %s "$work/dist/$(basename "$deb1")") bytes"

SDBOX_BIND="$work:/opt/pkg-test $CATALOGUE:/usr/local/bin/fake_catalogue $SOCKPROBE:/usr/local/bin/sockprobe" \
  "$SDBOX" start

in_box() { box_exec sh -c "$1"; }
now() { date +%s.%N; }
secs() { awk -v a="$2" -v b="$1" 'BEGIN{printf "%.1f", a-b}'; }
# Waits until the panel answers /api/health; false after 60 s.
wait_panel() {
  for _ in $(seq 1 600); do
    [ "$(in_box "curl -sk -o /dev/null -w '%{http_code}' $URL/api/health" 2>/dev/null)" = 200 ] && return 0
    sleep 0.1
  done
  return 1
}
# api METHOD PATH [BODY]: one request with the cookie jar; prints
# "STATUS BODY".
api() {
  local body=()
  [ -n "${3:-}" ] && body=(-H 'Content-Type: application/json' --data "$3")
  box_exec curl -sk -b /root/jar -c /root/jar -H 'X-Requested-With: panel' -X "$1" \
    "${body[@]}" -w ' %{http_code}' "$URL$2"
}
status_of() { echo "${1##* }"; }
body_of() { echo "${1% *}"; }
login() { api POST /api/login "{\"user\":\"admin\",\"password\":\"$1\"}"; }
mode() { in_box "stat -c '%U %G %a %F' $1" | sed 's/regular file/file/'; }
# The certificate byte for byte, and the state file without what the panel's
# own update and package checks note right after a start.
sums() {
  in_box 'sha256sum /etc/redazedivu/tls/cert.pem /etc/redazedivu/tls/key.pem'
  in_box 'cat /var/lib/redazedivu/store.json' | python3 -c 'import json,sys
d = json.load(sys.stdin)
for k in ("update_info", "apt_result"):
    (d.get("settings") or {}).pop(k, None)
print(json.dumps(d, sort_keys=True))' | sha256sum
}
apt_install() { in_box "DEBIAN_FRONTEND=noninteractive apt-get install -y -q $1 2>&1" | tr -d '\r'; }

# ---- first install ----------------------------------------------------------
t0=$(now)
out=$(apt_install "$deb1") || { echo "$out"; fail "apt-get install"; }
t_apt=$(now)
wait_panel || { in_box 'journalctl -u redazedivu -u redazedivu-agent --no-pager | tail -40'; fail "panel does not answer"; }
t_up=$(now)
echo "install to first answer on :9443: $(secs "$t0" "$t_up") s (apt $(secs "$t0" "$t_apt") s)"
echo "installed size: $(in_box "dpkg-query -W -f '\${Installed-Size}' redazedivu") KiB"
pass=$(sed -n 's/^ *Passwort: *//p' <<<"$out")
check "the first install prints a 16-character password" grep -qE '^[A-Za-z0-9]{16}$' <<<"$pass"
check "the first install prints the URL" grep -qE 'Adresse: +https://[^ ]+:9443/' <<<"$out"

check "system user redazedivu without login shell" \
  test "$(in_box 'getent passwd redazedivu | cut -d: -f7')" = /usr/sbin/nologin
check "system uid below 1000" test "$(in_box 'id -u redazedivu')" -lt 1000
check "group redazedivu" in_box 'getent group redazedivu >/dev/null'
while read -r path want; do
  check "$path is $want" test "$(mode "$path")" = "$want"
done <<'EOF'
/etc/redazedivu root root 755 directory
/etc/redazedivu/panel.env root root 644 file
/etc/redazedivu/tls redazedivu redazedivu 700 directory
/etc/redazedivu/tls/key.pem redazedivu redazedivu 600 file
/var/lib/redazedivu redazedivu redazedivu 750 directory
/var/lib/redazedivu/store.json redazedivu redazedivu 600 file
/var/log/redazedivu root root 750 directory
/var/log/redazedivu/jobs root root 750 directory
/run/redazedivu root root 755 directory
/run/redazedivu/agent.sock root redazedivu 660 socket
/opt/redazedivu/bin/redazedivu root root 755 file
EOF
# Everything root reads or writes outside the panel's two folders: owned by
# root and writable by nobody else (the socket excepted, it is meant for the
# panel's group).
found=$(in_box "find /etc/redazedivu /var/log/redazedivu /run/redazedivu /opt/redazedivu /lib/systemd/system/redazedivu*.service /lib/systemd/system/redazedivu.socket \
  -path /etc/redazedivu/tls -prune -o ! -type s ! -type l \( ! -user root -o -perm /022 \) -print")
check "nothing root uses is owned or writable by others: ${found:-none}" test -z "$found"
for u in redazedivu-agent redazedivu; do
  check "$u enabled" test "$(in_box "systemctl is-enabled $u")" = enabled
  check "$u active" test "$(in_box "systemctl is-active $u")" = active
done
check "the panel runs as redazedivu" test "$(in_box 'ps -o user= -p $(systemctl show -p MainPID --value redazedivu)')" = redazedivu

# ---- the panel's port is always the panel's ---------------------------------
check "redazedivu.socket enabled" test "$(in_box 'systemctl is-enabled redazedivu.socket')" = enabled
check "redazedivu.socket listening" test "$(in_box 'systemctl is-active redazedivu.socket')" = active
check "the panel serves the socket systemd holds" \
  in_box 'journalctl -u redazedivu --no-pager | grep -q "läuft auf Port 9443 (Socket von systemd)"'
# bind_as USER ADDRESS: listens on ADDRESS:9443 as USER; prints "bound" or
# the error's name.
bind_as() {
  box_as "$1" python3 -c 'import errno, socket, sys
a = sys.argv[1]
s = socket.socket(socket.AF_INET6 if ":" in a else socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind((a, 9443)); s.listen(); print("bound")
except OSError as e:
    print(errno.errorcode.get(e.errno, e.errno))' "$2"
}
in_box 'useradd --system --user-group --no-create-home --shell /usr/sbin/nologin plugin'
in_box 'systemctl stop redazedivu.service 2>/dev/null'
check "the panel's service is stopped" bash -c "[ \"\$1\" != active ]" _ "$(in_box 'systemctl is-active redazedivu.service' || true)"
for a in 0.0.0.0 127.0.0.1 127.0.0.9 :: ::1; do
  check "another user cannot bind $a:9443 while the panel is stopped" test "$(bind_as plugin "$a")" = EADDRINUSE
done
wait_panel || fail "a connection does not start the stopped panel"
check "a connection to the port starts the panel again" test "$(in_box 'systemctl is-active redazedivu.service')" = active
# A client connecting in a loop through two restarts: nothing is refused (a
# request the old process had taken may be cut off; those are counted).
in_box 'cat > /root/connloop.sh <<"EOT"
n=0 refused=0 cut=0
end=$(( $(date +%s) + $1 ))
while [ "$(date +%s)" -lt "$end" ]; do
  code=0
  curl -sk -o /dev/null --max-time 30 https://127.0.0.1:9443/api/health || code=$?
  n=$((n + 1))
  if [ "$code" = 7 ]; then refused=$((refused + 1)); elif [ "$code" != 0 ]; then cut=$((cut + 1)); fi
done
echo "$n $refused $cut"
EOT'
box_exec bash /root/connloop.sh 10 >"$work/connloop.out" &
loop=$!
sleep 2
in_box 'systemctl restart redazedivu'
sleep 3
in_box 'systemctl restart redazedivu'
wait "$loop" || true
read -r tries refused cut <"$work/connloop.out"
echo "connections during two restarts: $tries, refused $refused, cut off $cut"
check "no connection refused while the panel restarts ($tries tries)" test "${refused:-x}" = 0
check "the loop reached the panel" test "${tries:-0}" -gt 10
wait_panel || fail "panel does not answer after the restarts"

r=$(login "$pass")
check "login over HTTPS with the printed password" test "$(status_of "$r")" = 200
me=$(body_of "$(api GET /api/me)")
check "/api/me names admin (and the server's time zone)" test "${me#'{"user":"admin","timezone":"'}" != "$me"

# ---- admin passwd -----------------------------------------------------------
out=$(in_box '/usr/sbin/redazedivu admin passwd admin Zweites-Passwort-1')
check "admin passwd prints the user" grep -q '^Benutzer: admin$' <<<"$out"
wait_panel || fail "panel does not come back after admin passwd"
check "panel active again after admin passwd" test "$(in_box 'systemctl is-active redazedivu')" = active
check "store.json still belongs to the panel" test "$(mode /var/lib/redazedivu/store.json)" = "redazedivu redazedivu 600 file"
check "the old password no longer logs in" test "$(status_of "$(login "$pass")")" = 401
pass=Zweites-Passwort-1
check "the new password logs in" test "$(status_of "$(login "$pass")")" = 200

# ---- a game server through the API ------------------------------------------
in_box "echo PANEL_PAPER_URL=http://127.0.0.1:$CAT_PORT >> /etc/redazedivu/panel.env"
# The catalogue's versions need Java 21 and the box has 17: the panel's own
# Java folder gets a stand-in that reports 21 and runs the system Java (the
# console stand-in needs no more). Purge must leave this folder alone.
in_box 'mkdir -p /opt/redazedivu/java/bin && cat > /opt/redazedivu/java/bin/java <<"EOT"
#!/bin/sh
if [ "$1" = -version ]; then echo "openjdk version \"21.0.5\" 2024-10-15" >&2; exit 0; fi
exec /usr/bin/java "$@"
EOT
chmod 755 /opt/redazedivu/java/bin/java'
box_exec systemd-run --unit=fakecat /usr/local/bin/fake_catalogue --port "$CAT_PORT" --jar /opt/pkg-test/server.jar >/dev/null
in_box 'systemctl restart redazedivu-agent'
for _ in $(seq 1 50); do in_box 'test -S /run/redazedivu/agent.sock' && break; sleep 0.1; done
if ! python3 -c 'import json,sys; json.loads(sys.argv[1])["servers"]' "$(body_of "$(api GET /api/game/servers)")" 2>/dev/null; then
  # Builds without the game routes: the same creation through the agent's
  # socket as the panel's user.
  echo "note: no game API in this build, creating through the agent socket"
  r=$(box_as redazedivu /usr/local/bin/sockprobe /run/redazedivu/agent.sock \
    '{"action":"gs.create","params":{"id":"a1b2c3","name":"Paket","game":"paper","version":"latest","ram":1024,"port":25565,"eula":true}}')
  job=$(jget "$r" 'j["data"]["job"]'); gid=a1b2c3
  job_status() { jget "$(box_as redazedivu /usr/local/bin/sockprobe /run/redazedivu/agent.sock \
    "{\"action\":\"job.get\",\"params\":{\"id\":\"$job\"}}")" 'j["data"]["status"]'; }
else
  r=$(api POST /api/game/servers '{"name":"Paket","game":"paper","version":"latest","ram":1024,"port":0,"eula":true}')
  check "POST /api/game/servers answers 202" test "$(status_of "$r")" = 202
  job=$(jget "$(body_of "$r")" 'j["job"]'); gid=$(jget "$(body_of "$r")" 'j["id"]')
  job_status() { jget "$(body_of "$(api GET "/api/jobs/$job")")" 'j["status"]'; }
fi
st=running
for _ in $(seq 1 180); do st=$(job_status); [ "$st" != running ] && break; sleep 1; done
check "game server creation job done ($st)" test "$st" = done
r=$(api GET "/api/jobs/$job")
check "the sandboxed panel reaches the agent (job through the API)" \
  test "$(status_of "$r"):$(jget "$(body_of "$r")" 'j["status"]')" = 200:done
world=/srv/redazedivu/servers/$gid
check "game server directory exists" in_box "test -f $world/server.jar"
in_box "echo welt > $world/world-marker"

# ---- upgrade ----------------------------------------------------------------
# Quiet panel first: no login or job may rewrite the state file meanwhile.
sleep 2
before=$(sums)
pids=$(in_box 'systemctl show -p MainPID --value redazedivu redazedivu-agent')
sock_since=$(in_box 'systemctl show -p ActiveEnterTimestampMonotonic --value redazedivu.socket')
out=$(apt_install "$deb2") || { echo "$out"; fail "upgrade"; }
wait_panel || fail "panel does not answer after the upgrade"
check "upgrade prints no new password" bash -c "! grep -q Passwort: <<<\"\$1\"" _ "$out"
check "upgraded to the rebuilt package" test "$(in_box "dpkg-query -W -f '\${Version}' redazedivu")" = 0.10.2-17+1
check "store.json and the certificate kept byte for byte" test "$(sums)" = "$before"
check "panel.env kept with the administrator's line" in_box "grep -q ^PANEL_PAPER_URL= /etc/redazedivu/panel.env"
check "both services restarted" test "$(in_box 'systemctl show -p MainPID --value redazedivu redazedivu-agent' | sort)" \
  != "$(sort <<<"$pids")"
for u in redazedivu-agent redazedivu; do
  check "$u active after the upgrade" test "$(in_box "systemctl is-active $u")" = active
done
check "the port stayed bound through the upgrade" \
  test "$(in_box 'systemctl show -p ActiveEnterTimestampMonotonic --value redazedivu.socket')" = "$sock_since"
check "login kept" test "$(status_of "$(login "$pass")")" = 200

# ---- remove -----------------------------------------------------------------
in_box 'DEBIAN_FRONTEND=noninteractive apt-get remove -y -q redazedivu >/dev/null 2>&1' || fail "apt-get remove"
for u in redazedivu.socket redazedivu redazedivu-agent; do
  check "$u stopped after remove" bash -c "[ \"\$1\" != active ]" _ "$(in_box "systemctl is-active $u" || true)"
  check "$u not enabled after remove" bash -c "[ \"\$1\" != enabled ]" _ "$(in_box "systemctl is-enabled $u 2>/dev/null" || true)"
done
check "executable gone after remove" in_box '! test -e /opt/redazedivu/bin/redazedivu'
check "data, certificate and configuration kept after remove" \
  in_box 'test -f /var/lib/redazedivu/store.json && test -f /etc/redazedivu/tls/cert.pem && test -f /etc/redazedivu/panel.env'
out=$(apt_install "$deb2") || { echo "$out"; fail "reinstall"; }
wait_panel || fail "panel does not answer after reinstalling"
check "reinstall keeps the logins" test "$(status_of "$(login "$pass")")" = 200

# ---- purge ------------------------------------------------------------------
in_box 'DEBIAN_FRONTEND=noninteractive apt-get purge -y -q redazedivu >/dev/null 2>&1' || fail "apt-get purge"
check "package gone" bash -c "! '$SDBOX' exec dpkg-query -W -f '\${Status}' redazedivu 2>/dev/null | grep -q installed"
for p in /etc/redazedivu /var/lib/redazedivu /var/log/redazedivu /opt/redazedivu/bin; do
  check "$p removed by purge" in_box "! test -e $p"
done
check "the game server's world survives purge" test "$(in_box "cat $world/world-marker")" = welt
check "the panel's Java folder survives purge" in_box "test -x /opt/redazedivu/java/bin/java"
check "the game server's files survive purge" in_box "test -f $world/server.jar && test -f $world/server.properties"
echo "all package checks passed"

#!/bin/bash
# The machine actions of the agent in a real systemd, checked against what
# the machine reports afterwards (systemctl, timedatectl, ip, the files).
source "$SDBOX_LIB"
: "${MAKE_REPO:?}" "${REPO_DIR:?}"

bash "$MAKE_REPO" "$REPO_DIR"
BOX_BIND="$REPO_DIR:/srv/repo"
box_start

# A stand-in for cron (not installed in the box): a real unit of that name
# that warns at start and notes each reload.
box_exec sh -c 'cat > /etc/systemd/system/cron.service <<UNIT
[Unit]
Description=Zeitplaner (Test)
[Service]
ExecStart=/bin/sh -c "echo \"<4>Warnung beim Start\"; trap \"echo neu geladen\" HUP; while :; do sleep 0.2; done"
ExecReload=/bin/kill -HUP \$MAINPID
[Install]
WantedBy=multi-user.target
UNIT
printf "SHELL=/bin/sh\n17 * * * * root true\n" > /etc/crontab
mkdir -p /etc/cron.d; printf "5 4 * * * root echo hallo\n" > /etc/cron.d/panel-test
systemctl daemon-reload; systemctl enable --now cron.service'
box_agent_start

field() { jget "$1" "$2"; }
err_of() {   # the error text of a refused call
  local r; r=$(box_call "$@") || true
  [ "$(jget "$r" 'j["ok"]')" = false ] || fail "$1 $2 should fail: $r"
  jget "$r" 'j["error"]'
}
expect_err() {   # DESC WANT ACTION PARAMS
  local got; got=$(err_of "$3" "${4:-}")
  [ "$got" = "$2" ] || fail "$1: got '$got', want '$2'"
  echo "ok: $1"
}

# ---- services ----
list=$(box_ok services.list)
check "services.list: cron listed, ssh and fail2ban (not installed) left out" \
  test "$(field "$list" '[r["name"] for r in j]')" = '["cron"]'
check "cron active and enabled" test "$(field "$list" 'j[0]["active"]+" "+j[0]["enabled"]')" = "active enabled"
expect_err "detail of an uninstalled service" "Dienst ist nicht installiert" service.detail '{"name":"ssh"}'
expect_err "stopping ssh is refused" "SSH wird aus Sicherheitsgründen nicht über das Panel gestoppt" \
  service.action '{"name":"ssh","op":"stop"}'

d=$(box_ok service.detail '{"name":"cron"}')
pid1=$(field "$d" 'j["pid"]')
check "detail: running with a pid" test "$(field "$d" 'j["sub"]')" = running -a "$pid1" != 0
check "detail: description and unit file" test "$(field "$d" 'j["description"]+"|"+j["unit"]')" = \
  "Zeitplaner (Test)|/etc/systemd/system/cron.service"
check "detail: since is a time" python3 -c 'import datetime,sys; datetime.datetime.fromisoformat(sys.argv[1])' \
  "$(field "$d" 'j["since"]')"
check "detail: the start warning is a problem" sh -c "echo '$(field "$d" 'j["problems"]')' | grep -q 'Warnung beim Start'"
cfg=$(field "$d" 'j["config"]')
check "detail: /etc/crontab first, with its header" test "${cfg:0:52}" = "$(printf '# /etc/crontab\nSHELL=/bin/sh\n17 * * * * root true\n\n#')"
check "detail: the cron.d file with its header" python3 -c 'import sys; sys.exit("# /etc/cron.d/panel-test\n5 4 * * * root echo hallo\n" not in sys.argv[1])' "$cfg
"
check "detail: config files listed" test "$(field "$d" '[f for f in j["config_files"] if f in ("/etc/crontab","/etc/cron.d/panel-test")]')" = '["/etc/crontab", "/etc/cron.d/panel-test"]'
check "detail: no test for cron" test "$(field "$d" 'str(j["test"]=="" and j["test_ok"])')" = True

box_ok service.action '{"name":"cron","op":"stop"}' >/dev/null
d=$(box_ok service.detail '{"name":"cron"}')
check "stopped: inactive, no pid, no memory" test "$(field "$d" 'j["active"]+" "+j["pid"]+" "+str(j["memory"])')" = "inactive 0 0"
check "systemctl agrees: inactive" sh -c "! '$SDBOX' exec systemctl is-active --quiet cron"
box_ok service.action '{"name":"cron","op":"start"}' >/dev/null
d=$(box_ok service.detail '{"name":"cron"}')
pid2=$(field "$d" 'j["pid"]')
check "started: active with a new pid" test "$(field "$d" 'j["active"]')" = active -a "$pid2" != 0 -a "$pid2" != "$pid1"
box_ok service.action '{"name":"cron","op":"restart"}' >/dev/null
d=$(box_ok service.detail '{"name":"cron"}')
pid3=$(field "$d" 'j["pid"]')
check "restarted: active, another pid" test "$(field "$d" 'j["active"]')" = active -a "$pid3" != "$pid2"
box_ok service.action '{"name":"cron","op":"reload"}' >/dev/null
sleep 0.5
d=$(box_ok service.detail '{"name":"cron"}')
check "reloaded: same pid" test "$(field "$d" 'j["pid"]')" = "$pid3"
check "the service saw the reload" sh -c "'$SDBOX' exec journalctl -u cron.service --no-pager | grep -q 'neu geladen'"

# ---- time zone ----
t=$(box_ok system.time '{"timezone":"Europe/Berlin"}')
check "system.time replies with the new zone" test "$(field "$t" 'j["timezone"]')" = Europe/Berlin
check "timedatectl reports Europe/Berlin" sh -c "'$SDBOX' exec timedatectl show | grep -qx Timezone=Europe/Berlin"
info=$(box_ok system.info)
check "system.info shows the zone" test "$(field "$info" 'j["time"]["timezone"]')" = Europe/Berlin
check "system.info: os and virtualisation" test "$(field "$info" 'j["os"]+"|"+j["virt"]')" = \
  "Debian GNU/Linux 12 (bookworm)|systemd-nspawn"
expect_err "an unknown zone" "Zeitzone unbekannt" system.time '{"timezone":"Mars/Base"}'
expect_err "a zone name with a path in it" "ungültige Zeitzone" system.time '{"timezone":"../../etc/passwd"}'
check "the zone is unchanged after the refusals" sh -c "'$SDBOX' exec timedatectl show | grep -qx Timezone=Europe/Berlin"

# ---- power ----
p=$(box_ok system.power '{"op":"poweroff"}')
check "power-off scheduled" test "$(field "$p" 'str(j["scheduled"])+" "+j["mode"]')" = "True poweroff"
check "about a minute ahead" python3 -c 'import datetime,sys
at=datetime.datetime.fromisoformat(sys.argv[1]); d=(at-datetime.datetime.now(datetime.timezone.utc)).total_seconds()
sys.exit(0 if 30 < d < 90 else 1)' "$(field "$p" 'j["at"]')"
info=$(box_ok system.info)
check "system.info shows the pending power-off" test "$(field "$info" 'j["power"]["mode"]')" = poweroff
p=$(box_ok system.power '{"op":"cancel"}')
check "cancelled" test "$(field "$p" 'j')" = '{"scheduled": false}'
check "systemd has nothing scheduled" sh -c "! '$SDBOX' exec test -e /run/systemd/shutdown/scheduled"

# ---- name servers (the box has a plain resolv.conf) ----
r=$(box_ok system.dns '{"servers":["192.0.2.53","2001:db8::53"]}')
check "system.dns reply" test "$(field "$r" 'j')" = '{"dns": ["192.0.2.53", "2001:db8::53"], "dns_managed": "resolv.conf"}'
check "resolv.conf written" test "$(box_exec cat /etc/resolv.conf)" = \
  "$(printf '# verwaltet vom Panel\nnameserver 192.0.2.53\nnameserver 2001:db8::53')"
expect_err "a host name as name server" '"dns.example" ist keine IP-Adresse' system.dns '{"servers":["dns.example"]}'

# ---- processes ----
expect_err "pid 1" "dieser Prozess kann nicht beendet werden" task.kill '{"pid":1}'
apid=$(box_exec systemctl show -p MainPID --value redazedivu-agent)
expect_err "the agent itself" "dieser Prozess kann nicht beendet werden" task.kill "{\"pid\":$apid}"
box_exec systemd-run --unit=panel-twin --setenv=PANEL_RUN=/run/twin /usr/local/bin/redazedivu agent
sleep 0.5
tpid=$(box_exec systemctl show -p MainPID --value panel-twin)
expect_err "another process of the panel's executable" \
  "das Panel selbst kann hier nicht beendet werden – bitte unter Dienste neu starten" task.kill "{\"pid\":$tpid}"
expect_err "a process that does not exist" "Prozess nicht gefunden" task.kill '{"pid":4000000}'
box_exec systemd-run --unit=victim /bin/sleep 600
sleep 0.3
vpid=$(box_exec systemctl show -p MainPID --value victim)
box_ok task.kill "{\"pid\":$vpid,\"signal\":\"TERM\"}" >/dev/null
sleep 0.5
check "an ordinary process is ended" sh -c "! '$SDBOX' exec kill -0 $vpid 2>/dev/null"

# ---- extra addresses without networkd: the fallback unit ----
UNIT=/etc/systemd/system/redazedivu-extra-ips.service
box_exec ip link add ext0 type bridge
box_exec ip link set ext0 up
box_exec ip addr add 203.0.113.10/24 dev ext0
addrs() { box_exec ip -o addr show dev ext0 | awk '{print $4}' | grep -v '^fe80' | sort | tr '\n' ' '; }
l=$(box_ok net.list)
check "net.list: ext0 with its provider address as main, networkd off" test \
  "$(field "$l" '[(i["name"],a["cidr"],a["main"],a["managed"]) for i in j["ifaces"] for a in (i["addrs"] or []) if not a["v6"]]+[j["networkd"]]')" = \
  '[["ext0", "203.0.113.10/24", true, false], false]'
expect_err "the provider's address" "203.0.113.10 ist schon auf dem Server eingerichtet" net.extra '{"iface":"ext0","addrs":["203.0.113.10"]}'
expect_err "an interface that does not exist" "Schnittstelle eth9 gibt es nicht" net.extra '{"iface":"eth9","addrs":[]}'
r=$(box_ok net.extra '{"iface":"ext0","addrs":["203.0.113.20","2001:db8:1::5","203.0.113.20/32"]}')
check "net.extra stores normalised, once" test "$(field "$r" 'j["addrs"]')" = '["203.0.113.20/32", "2001:db8:1::5/128"]'
check "ip shows the addresses" test "$(addrs)" = "2001:db8:1::5/128 203.0.113.10/24 203.0.113.20/32 "
check "fallback unit written" sh -c "'$SDBOX' exec cat $UNIT | grep -c '^ExecStart=/sbin/ip addr replace' | grep -qx 2"
check "fallback unit enabled" box_exec systemctl is-enabled --quiet redazedivu-extra-ips.service
check "extra-ips.json" test "$(box_exec cat /etc/redazedivu/extra-ips.json)" = \
  "$(printf '{\n "ext0": [\n  "203.0.113.20/32",\n  "2001:db8:1::5/128"\n ]\n}')"
box_exec ip addr del 203.0.113.20/32 dev ext0
box_exec ip addr del 2001:db8:1::5/128 dev ext0
box_exec systemctl restart redazedivu-extra-ips.service
check "restarting the unit brings them back" test "$(addrs)" = "2001:db8:1::5/128 203.0.113.10/24 203.0.113.20/32 "
l=$(box_ok net.list)
check "net.list marks them managed" test \
  "$(field "$l" '[a["cidr"] for i in j["ifaces"] for a in (i["addrs"] or []) if a["managed"]]')" = '["203.0.113.20/32", "2001:db8:1::5/128"]'
box_ok net.extra '{"iface":"ext0","addrs":["203.0.113.21"]}' >/dev/null
check "changed: old ones gone, new one set" test "$(addrs)" = "203.0.113.10/24 203.0.113.21/32 "
check "unit follows the change" test "$(box_exec grep ExecStart $UNIT)" = "ExecStart=/sbin/ip addr replace 203.0.113.21/32 dev ext0"
r=$(box_ok net.extra '{"iface":"ext0","addrs":[]}')
check "emptied: reply addrs null" test "$(field "$r" 'j["addrs"]')" = null
check "emptied: only the provider's address is left" test "$(addrs)" = "203.0.113.10/24 "
check "emptied: unit removed" sh -c "! '$SDBOX' exec test -e $UNIT"
check "emptied: unit no longer known" sh -c "! '$SDBOX' exec systemctl is-enabled --quiet redazedivu-extra-ips.service"

# ---- extra addresses with networkd: the drop-in ----
box_exec sh -c 'printf "[Match]\nName=ext0\n\n[Network]\nAddress=203.0.113.10/24\n" > /etc/systemd/network/10-ext0.network'
box_exec systemctl start systemd-networkd
DROPIN=/etc/systemd/network/10-ext0.network.d/90-redazedivu-ips.conf
check "net.list sees networkd" test "$(field "$(box_ok net.list)" 'j["networkd"]')" = true
box_ok net.extra '{"iface":"ext0","addrs":["203.0.113.30","2001:db8:1::30"]}' >/dev/null
check "drop-in written" test "$(box_exec cat $DROPIN)" = \
  "$(printf '# verwaltet vom Panel – zusätzliche IP-Adressen\n[Network]\nAddress=203.0.113.30/32\nAddress=2001:db8:1::30/128')"
check "no fallback unit for a networkd interface" sh -c "! '$SDBOX' exec test -e $UNIT"
check "ip shows them" test "$(addrs)" = "2001:db8:1::30/128 203.0.113.10/24 203.0.113.30/32 "
box_exec ip addr flush dev ext0
box_exec systemctl restart systemd-networkd
box_exec networkctl reconfigure ext0
for _ in $(seq 1 50); do [ "$(addrs)" = "2001:db8:1::30/128 203.0.113.10/24 203.0.113.30/32 " ] && break; sleep 0.2; done
check "restarting networkd brings them back" test "$(addrs)" = "2001:db8:1::30/128 203.0.113.10/24 203.0.113.30/32 "
box_ok net.extra '{"iface":"ext0","addrs":[]}' >/dev/null
check "emptied: drop-in removed" sh -c "! '$SDBOX' exec test -e $DROPIN"
check "emptied: addresses gone" test "$(addrs)" = "203.0.113.10/24 "

# ---- package updates from the local repository ----
box_exec sh -c 'dpkg -i /srv/repo/pool/zuvatest_1.0_all.deb /srv/repo/pool/zuvaother_1.0_all.deb >/dev/null
echo "setting=mine" > /etc/zuvatest/zuvatest.conf
printf "deb [trusted=yes] file:/srv/repo bookworm-security main\ndeb [trusted=yes] file:/srv/repo bookworm-updates main\n" > /etc/apt/sources.list
rm -f /var/run/reboot-required'
job=$(box_wait_job "$(field "$(box_ok apt.check)" 'j["job"]')" 120)
check "apt.check done" test "$(field "$job" 'j["status"]')" = done
check "apt.check: both updates, the security one marked" test "$(field "$job" 'j["result"]["packages"]')" = \
  '[{"name": "zuvaother", "from": "1.0", "to": "1.1", "security": false}, {"name": "zuvatest", "from": "1.0", "to": "2.0", "security": true}]'
check "apt.check: no reboot needed" test "$(field "$job" 'j["result"]["reboot_required"]')" = false
check "apt.check log" sh -c "echo '$(field "$job" 'j["log"]')' | grep -qx '2 Pakete können aktualisiert werden.'"
job=$(box_wait_job "$(field "$(box_ok apt.upgrade)" 'j["job"]')" 300)
check "apt.upgrade done" test "$(field "$job" 'j["status"]')" = done
check "apt.upgrade: nothing left, reboot required" test "$(field "$job" 'j["result"]["packages"], j["result"]["reboot_required"]')" = '[[], true]'
check "dpkg has the new versions" test "$(box_exec dpkg-query -W -f '${Version}' zuvatest)/$(box_exec dpkg-query -W -f '${Version}' zuvaother)" = "2.0/1.1"
check "the changed configuration file was kept without a question" test "$(box_exec cat /etc/zuvatest/zuvatest.conf)" = "setting=mine"
box_exec sh -c 'echo "deb [trusted=yes] file:/srv/nowhere bookworm main" >> /etc/apt/sources.list'
job=$(box_wait_job "$(field "$(box_ok apt.check)" 'j["job"]')" 120)
check "a broken source fails the check" test "$(field "$job" 'j["status"]')" = failed
check "with apt-get's own words" sh -c "echo '$(field "$job" 'j["error"]')' | grep -q '^apt-get: .*nowhere'"

echo "machine box: all checks passed"

#!/bin/bash
# Self-updates in a real systemd. The panel (a test build at level 17 that
# trusts the throw-away key) is installed at /opt/redazedivu/bin/redazedivu
# and runs as the two services redazedivu-agent and redazedivu. Three
# packages go through the agent's panel.update, each in its transient unit:
#   1. a tampered package: nothing changes;
#   2. a package whose new executable never answers: rolled back, the old
#      level answers again and the state file is as before;
#   3. a good package (level 18): the new level answers.
source "$SDBOX_LIB"
: "${OLD_EXE:?}" "${NEW_EXE:?}" "${PACK_EXE:?}" "${TESTKEY_PEM:?}"

work=$(mktemp -d /tmp/update-box.XXXXXX)
trap 'box_stop; rm -rf "$work"' EXIT

# ---- packages, made on the host with the maker's tool --------------------
mkdir -p "$work/pkgs" "$work/good/bin" "$work/good/hooks" "$work/dead/bin" "$work/dead/hooks"
cp "$NEW_EXE" "$work/good/bin/redazedivu-amd64"
cat >"$work/good/hooks/post-update.sh" <<'HOOK'
echo "hook: $PANEL_SLUG $PANEL_OLD_LEVEL -> $PANEL_NEW_LEVEL ($PANEL_NEW_VERSION)"
echo "$PANEL_OLD_LEVEL $PANEL_NEW_LEVEL $PANEL_BIN" > /var/lib/redazedivu-hook-ran
HOOK
printf '#!/bin/sh\nexec sleep 600\n' >"$work/dead/bin/redazedivu-amd64"
# This hook damages the state file: the rollback must bring it back.
echo 'echo "{\"damaged\": true}" > /var/lib/redazedivu/store.json' >"$work/dead/hooks/post-update.sh"
"$PACK_EXE" build --key "$TESTKEY_PEM" --type update --version 0.10.3 --level 18 --notes "Stand 18" \
  "$work/good" "$work/pkgs/update-18.zip"
"$PACK_EXE" build --key "$TESTKEY_PEM" --type update --version 0.10.3 --level 18 \
  "$work/dead" "$work/pkgs/dead-18.zip"
# The good package with its manifest's version changed after signing.
python3 - "$work/pkgs/update-18.zip" "$work/pkgs/tampered-18.zip" <<'PY'
import sys, zipfile
src, dst = sys.argv[1:3]
with zipfile.ZipFile(src) as zi, zipfile.ZipFile(dst, "w", zipfile.ZIP_DEFLATED) as zo:
    for info in zi.infolist():
        data = zi.read(info.filename)
        if info.filename == "manifest.json":
            data = data.replace(b'"0.10.3"', b'"0.10.4"')
        zo.writestr(info.filename, data)
PY

# ---- the box with the installed panel -------------------------------------
BOX_BIND="$OLD_EXE:/mnt/old-exe $work/pkgs:/mnt/pkgs" box_start
box_exec sh -c 'groupadd --system redazedivu && useradd --system -g redazedivu --no-create-home --shell /usr/sbin/nologin redazedivu'
box_exec install -d -m 0755 /opt/redazedivu/bin
box_exec install -m 0755 /mnt/old-exe /opt/redazedivu/bin/redazedivu
box_exec install -d -m 0750 -o redazedivu -g redazedivu /var/lib/redazedivu /var/lib/redazedivu/updates /etc/redazedivu
box_exec install -d -m 0755 /var/log/redazedivu
box_exec sh -c 'cat > /etc/systemd/system/redazedivu-agent.service' <<'UNIT'
[Unit]
Description=Velmora Zuva agent
[Service]
ExecStart=/opt/redazedivu/bin/redazedivu agent
Restart=on-failure
UNIT
box_exec sh -c 'cat > /etc/systemd/system/redazedivu.service' <<'UNIT'
[Unit]
Description=Velmora Zuva
After=redazedivu-agent.service
[Service]
User=redazedivu
Group=redazedivu
ExecStart=/opt/redazedivu/bin/redazedivu serve
Restart=on-failure
UNIT
box_exec systemctl daemon-reload
box_exec systemctl start redazedivu-agent redazedivu

level() { box_exec curl -sk --max-time 3 https://127.0.0.1:9443/api/health 2>/dev/null | python3 -c 'import json,sys; print(json.load(sys.stdin)["level"])' 2>/dev/null || echo none; }
wait_level() {
  for _ in $(seq 1 100); do [ "$(level)" = "$1" ] && return 0; sleep 0.3; done
  return 1
}
check "panel at level 17 answers" wait_level 17
for _ in $(seq 1 50); do box_exec test -S "$AGENT_SOCK" && break; sleep 0.2; done

sum() { box_exec sha256sum "$1" | cut -d' ' -f1; }
old_sum=$(sha256sum "$OLD_EXE" | cut -d' ' -f1)
new_sum=$(sha256sum "$NEW_EXE" | cut -d' ' -f1)
check "installed executable is the old build" test "$(sum /opt/redazedivu/bin/redazedivu)" = "$old_sum"
backups() { box_exec sh -c 'ls /opt/redazedivu/backup 2>/dev/null | wc -l'; }
active() { test "$(box_exec systemctl is-active redazedivu-agent redazedivu | tr '\n' ' ')" = "active active "; }

# Starts an installation through the agent and waits for the update log's
# last line to be the installer's end: "Fertig: …" or the "Fehler:" line.
install_pkg() {
  local name=$1 lines
  lines=$(box_exec sh -c 'if [ -f /var/log/redazedivu/update.log ]; then wc -l < /var/log/redazedivu/update.log; else echo 0; fi')
  box_exec install -m 0640 -o redazedivu -g redazedivu "/mnt/pkgs/$name" "/var/lib/redazedivu/updates/$name"
  data=$(box_ok panel.update "{\"file\":\"$name\"}")
  unit=$(jget "$data" 'j["unit"]')
  echo "started $unit for $name"
  for _ in $(seq 1 600); do
    if box_exec sh -c "tail -n +$((lines + 1)) /var/log/redazedivu/update.log 2>/dev/null | grep -Eq '^Fehler: |  Fertig: '"; then
      box_exec sh -c "tail -n +$((lines + 1)) /var/log/redazedivu/update.log"
      return 0
    fi
    sleep 0.5
  done
  box_exec cat /var/log/redazedivu/update.log >&2 || true
  fail "installation of $name did not end"
}
log_has() { box_exec grep -qF -- "$1" /var/log/redazedivu/update.log; }

# ---- 1. tampered: refused before anything changes ------------------------
install_pkg tampered-18.zip
check "tampered: refused with the signature message" \
  log_has "Fehler: Signatur ungültig – Paket stammt nicht vom Hersteller oder wurde verändert"
check "tampered: executable unchanged" test "$(sum /opt/redazedivu/bin/redazedivu)" = "$old_sum"
check "tampered: no backup taken" test "$(backups)" = 0
check "tampered: both services still active" active
check "tampered: level 17 answers" test "$(level)" = 17

# ---- 2. the new executable never answers: rolled back ---------------------
install_pkg dead-18.zip
check "dead: rolled back" log_has "Fehler: Update abgebrochen, alte Version wiederhergestellt: Panel antwortet nach dem Neustart nicht"
check "dead: rollback logged" log_has "FEHLER: Panel antwortet nach dem Neustart nicht – stelle alte Version wieder her …"
check "dead: old executable back" test "$(sum /opt/redazedivu/bin/redazedivu)" = "$old_sum"
check "dead: old level answers again" wait_level 17
check "dead: both services active" active
check "dead: one backup" test "$(backups)" = 1
bdir=/opt/redazedivu/backup/$(box_exec ls /opt/redazedivu/backup)
# The hook replaced the state file; the rollback put the backed-up one back
# (the panel's own loops may have written it again since, so compare the
# text without the update check's entry).
store_text() { box_exec cat "$1" | python3 -c 'import json,sys; d=json.load(sys.stdin); d.get("settings",{}).pop("update_info",None); print(json.dumps(d,sort_keys=True))'; }
check "dead: state file is the backed-up one" test "$(store_text /var/lib/redazedivu/store.json)" = "$(store_text "$bdir/store.json")"
check "dead: state file is no longer the damaged one" sh -c "! '$SDBOX' exec grep -q damaged /var/lib/redazedivu/store.json"
check "dead: state file owned by the panel" test "$(box_exec stat -c '%U %G %a' /var/lib/redazedivu/store.json)" = "redazedivu redazedivu 600"
check "dead: backup folder name" sh -c "echo '$bdir' | grep -Eq '/stand-17-[0-9]{8}-[0-9]{6}$'"
check "dead: backup folder 0700" test "$(box_exec stat -c '%a' "$bdir")" = 700
check "dead: backup holds the old executable" test "$(sum "$bdir/redazedivu")" = "$old_sum"
check "dead: backup holds a state file" box_exec test -s "$bdir/store.json"

# ---- 3. a good update --------------------------------------------------------
install_pkg update-18.zip
check "good: finished" log_has "Fertig: Velmora Zuva 0.10.3 (Stand 18) läuft."
check "good: the hook ran with its environment" test "$(box_exec cat /var/lib/redazedivu-hook-ran)" = "17 18 /opt/redazedivu/bin/redazedivu"
check "good: hook output in the log" log_has "hook: redazedivu 17 -> 18 (0.10.3)"
check "good: new executable installed" test "$(sum /opt/redazedivu/bin/redazedivu)" = "$new_sum"
check "good: level 18 answers" wait_level 18
check "good: both services active" active
check "good: two backups" test "$(backups)" = 2
check "good: no unpack folder left" test -z "$(box_exec sh -c 'ls -d /tmp/redazedivu-update-* 2>/dev/null || true')"
# The same package again is refused by the new executable's level.
install_pkg update-18.zip
check "again: refused as installed" log_has "Fehler: Stand 18 (Version 0.10.3) ist bereits installiert"
check "again: still two backups" test "$(backups)" = 2

echo "--- update.log"
box_exec cat /var/log/redazedivu/update.log
echo "update box test passed"

#!/usr/bin/env python3
"""Game servers on a real systemd, driven through the agent's socket.

Boots the test box, runs the agent as root inside it (not in test mode) with
the fake catalogue on loopback serving the console stand-in as "server.jar",
and checks creation, console, log, player list, start/stop/restart, status
and deletion against what systemd, the file system and ufw really show.
Then measures gs.status for 50 servers, one process per unit against one
batched call.

Run by ctest (panel_box_test), which sets SDBOX, SDBOX_BASE, SDBOX_NAME and
PANEL_EXE; CATALOGUE and BENCH name the fake catalogue and the benchmark.
usage: game_box_test.py --source SOURCE_DIR
Exits 77 (skipped) when not run as root or without javac.
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../system"))
import boxtest  # noqa: E402
from boxtest import SKIP, Box, check, wait_for  # noqa: E402

SERVER_ID = "3fa91c"
PORT = 25570
UNIT = "redazedivu-gs-" + SERVER_ID
SRV = "/srv/redazedivu"
CAT_PORT = 18080
HOOK_PORT = 18090
IMAGE_ID = "0123456789abcdef"

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    a = ap.parse_args()
    script = os.environ.get("SDBOX")
    if not script or not os.environ.get("PANEL_EXE"):
        print("skipped: run through ctest (panel_box_test sets SDBOX and PANEL_EXE)")
        return SKIP
    if os.geteuid() != 0:
        print("skipped: needs root")
        return SKIP
    if not shutil.which("javac") or not shutil.which("jar"):
        print("skipped: needs javac and jar")
        return SKIP

    work = tempfile.mkdtemp(prefix="gamebox-")
    os.environ["GAMEBOX_WORK"] = work
    os.chmod(work, 0o755)
    boxtest.server_jar(a.source, work)
    make_catalogue(work)

    env = dict(os.environ)
    env["SDBOX_BIND"] = " ".join([
        env["PANEL_EXE"] + ":/usr/local/bin/redazedivu",
        env["CATALOGUE"] + ":/usr/local/bin/fake_catalogue",
        env["BENCH"] + ":/usr/local/bin/gamestatus_bench",
        work + ":/opt/panel-work",
    ])
    box = Box(script, env)
    box.sd("start")
    try:
        run_checks(box)
        if not boxtest.failures:
            run_bench(box)
    finally:
        box.sd("stop", check_rc=False)
        shutil.rmtree(work, ignore_errors=True)
    return boxtest.summary()


def run_checks(box):
    box.sh("useradd --system --user-group --no-create-home redazedivu", check_rc=True)
    rc, out = box.sh("ufw --force enable && ufw status")
    check(rc == 0 and "Status: active" in out, "ufw active inside the box", out)
    box.sh("systemd-run --unit=fakecat /usr/local/bin/fake_catalogue --port %d --jar /opt/panel-work/server.jar "
           "--dir /opt/panel-work/cat" % CAT_PORT, check_rc=True)
    box.sh("systemd-run --unit=redazedivu-agent -E PANEL_PAPER_URL=http://127.0.0.1:%d "
           "-E PANEL_MOJANG_URL=http://127.0.0.1:%d -E PANEL_VENDOR_URL=http://127.0.0.1:%d "
           "/usr/local/bin/redazedivu agent" % (CAT_PORT, CAT_PORT, CAT_PORT), check_rc=True)
    up = wait_for(lambda: box.call("ping").get("ok"), 20)
    check(up, "agent answers on its socket")
    if not up:
        print(box.sh("journalctl -u redazedivu-agent --no-pager | tail -20")[1])
        return

    # 1.20.4 runs on the box's Java 17; 1.20.5 and later would be refused.
    spec = {"id": SERVER_ID, "name": "  Box \\Test ", "game": "paper", "version": "1.20.4", "ram": 1024,
            "port": PORT, "eula": True}
    r = box.call("gs.create", spec)
    check(r.get("ok") and r["data"].get("job"), "gs.create starts a job", r)
    if not r.get("ok"):
        return
    job_id = r["data"]["job"]

    def job_done():
        j = box.call("job.get", {"id": job_id})
        return j if j.get("ok") and j["data"]["status"] != "running" else None

    job = wait_for(job_done, 180, 1)
    check(job is not None, "creation job ends")
    if job is None:
        return
    job = job["data"]
    log = job.get("log", "")
    check(job["status"] == "done", "creation job done", log + "\n" + job.get("error", ""))
    check(job.get("title") == "Gameserver \u201eBox \\Test\u201c installieren", "job title with trimmed name", job.get("title"))
    check(job.get("result") == {"version": "1.20.4"}, "job result names the chosen version", job.get("result"))
    want = ["Paper 1.20.4 wird installiert\n", "$ id -u gs_3fa91c\n",
            "$ useradd --system --user-group --no-create-home --home-dir %s/servers/3fa91c --shell /usr/sbin/nologin gs_3fa91c\n" % SRV,
            "Lade http://127.0.0.1:%d/" % CAT_PORT, " MB geladen, Pr\u00fcfsumme ok\n",
            "$ chown -R gs_3fa91c:gs_3fa91c %s/servers/3fa91c\n" % SRV, "$ systemctl daemon-reload\n",
            "$ systemctl enable --now %s.service\n" % UNIT, "$ ufw allow 25570/tcp\n", "$ ufw allow 25570/udp\n",
            "Server gestartet. Der erste Start erzeugt die Welt und dauert 1\u20132 Minuten.\n"]
    at, missing = 0, None
    for w in want:
        p = log.find(w, at)
        if p < 0:
            missing = w
            break
        at = p
    check(missing is None, "job log complete and in order", "missing %r in:\n%s" % (missing, log))

    # user, directory, files
    rc, out = box.sh("id -u gs_3fa91c && id -gn gs_3fa91c")
    check(rc == 0 and out.split()[-1] == "gs_3fa91c", "user and group gs_3fa91c exist", out)
    d = SRV + "/servers/" + SERVER_ID
    rc, out = box.sh("stat -c '%%U %%G %%a' %s %s/eula.txt %s/server.properties %s/server.jar; stat -c %%a %s %s/servers"
                     % (d, d, d, d, SRV, SRV))
    lines = out.split("\n")
    check(lines[0] == "gs_3fa91c gs_3fa91c 750", "server directory 0750 owned by its user", out)
    check(lines[1] == "gs_3fa91c gs_3fa91c 640" and lines[2] == "gs_3fa91c gs_3fa91c 640",
          "eula.txt and server.properties 0640 owned by the user", out)
    check(lines[4:6] == ["755", "755"], "parents of the server directory stay traversable", out)
    _, eula = box.sh("cat %s/eula.txt" % d)
    check(re.fullmatch(r"# EULA akzeptiert im Panel am \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)\neula=true\n", eula)
          is not None, "eula.txt", eula)
    _, props = box.sh("cat %s/server.properties" % d)
    check(props == "# erstellt von Velmora Zuva\nserver-port=25570\nmotd=Box Test\nmax-players=20\n"
          "online-mode=true\nenable-rcon=false\nview-distance=10\n", "server.properties", props)

    # unit files byte for byte
    testdata = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../src/game/agent/testdata")
    for name, local in ((UNIT + ".socket", "gs-3fa91c.socket"), (UNIT + ".service", "gs-3fa91c-1024.service")):
        _, got = box.sh("cat /etc/systemd/system/" + name)
        with open(os.path.join(testdata, local), encoding="utf-8") as f:
            expected = f.read()
        check(got == expected, name + " identical to the template", got)
    _, mode = box.sh("stat -c %%a /etc/systemd/system/%s.service /etc/systemd/system/%s.socket" % (UNIT, UNIT))
    check(mode.split() == ["644", "644"], "unit files 0644", mode)

    # service active as its user with the hardening in effect
    rc, out = box.sh("systemctl is-active %s.service %s.socket" % (UNIT, UNIT))
    check(out.split() == ["active", "active"], "service and socket active", out)
    _, show = box.sh("systemctl show %s.service -p MainPID -p User -p MemoryMax -p NoNewPrivileges "
                     "-p ProtectSystem -p ProtectHome -p PrivateTmp -p PrivateDevices -p ReadWritePaths" % UNIT)
    props_ = dict(l.split("=", 1) for l in show.strip().split("\n") if "=" in l)
    check(props_.get("MemoryMax") == str(1792 * 1024 * 1024), "MemoryMax=1792M set", show)
    check(props_.get("User") == "gs_3fa91c" and props_.get("NoNewPrivileges") == "yes"
          and props_.get("ProtectSystem") == "strict" and props_.get("ProtectHome") == "yes"
          and props_.get("PrivateTmp") == "yes" and props_.get("PrivateDevices") == "yes", "hardening settings", show)
    pid = props_.get("MainPID", "0")
    _, who = box.sh("ps -o user= -p %s; grep NoNewPrivs /proc/%s/status" % (pid, pid))
    check(who.split()[:1] == ["gs_3fa91c"] and "NoNewPrivs:\t1" in who, "process runs as gs_3fa91c without new privileges", who)
    rc, _ = box.sh("nsenter -t %s -m touch /usr/probe" % pid)
    check(rc != 0, "system read-only for the server")
    rc, out = box.sh("nsenter -t %s -m -S %s -G %s touch %s/probe && echo ok" % (pid, "$(id -u gs_3fa91c)",
                                                                           "$(id -g gs_3fa91c)", d))
    check(rc == 0, "server directory writable for the server", out)
    rc, out = box.sh("stat -c '%%U %%a' /run/redazedivu-gs/%s.stdin" % SERVER_ID)
    check(out.strip() == "root 600", "console FIFO root 0600", out)

    # log, console, players
    def has_done():
        r = box.call("gs.log", {"id": SERVER_ID, "lines": 50})
        return r if r.get("ok") and "Done (" in r["data"]["log"] else None

    r = wait_for(has_done, 90, 1)
    check(r is not None, "gs.log shows the server's start", box.call("gs.log", {"id": SERVER_ID}))
    r = box.call("gs.command", {"id": SERVER_ID, "cmd": "  /say hello from the box "})
    check(r.get("ok"), "gs.command accepted", r)
    r = wait_for(lambda: (lambda x: x if x.get("ok") and "[Server] hello from the box" in x["data"]["log"] else None)(
        box.call("gs.log", {"id": SERVER_ID, "lines": 5})), 10)
    check(r is not None, "console command reaches the server and its log")
    box.sh("printf 'Alice\\nBob\\n' > %s/fake-players.txt" % d, check_rc=True)
    r = box.call("gs.players", {"id": SERVER_ID})
    check(r.get("data") == {"online": 2, "max": 20, "names": ["Alice", "Bob"]}, "gs.players", r)
    r = box.call("gs.portfree", {"port": PORT})
    check(r.get("data") == {"free": False}, "game port is taken while the server runs", r)

    # firewall
    _, ufw = box.sh("ufw status")
    check("25570/tcp" in ufw and "25570/udp" in ufw, "ufw rules for the game port", ufw)
    # The game ports come with the request, from the panel's records; the
    # server's own settings file (its user can edit it) opens nothing.
    game_needs = [{"port": "25570/tcp", "comment": "Gameserver 3fa91c"},
                  {"port": "25570/udp", "comment": "Gameserver 3fa91c"}]
    r = box.call("fw.status", {"needs": game_needs})
    if r.get("ok"):
        needs = r["data"].get("needs") or []
        check(all(n in needs for n in game_needs), "firewall needs list the game port", needs)
        box.sh("sed -i 's/^server-port=.*/server-port=3306/' %s/server.properties" % d, check_rc=True)
        r = box.call("fw.status")
        needs = (r.get("data") or {}).get("needs") or []
        check(not any(n["port"].startswith("3306") or n["port"].startswith("25570") for n in needs),
              "server.properties opens no port", needs)
        box.sh("sed -i 's/^server-port=.*/server-port=%d/' %s/server.properties" % (PORT, d), check_rc=True)

    # stop / start / restart and status
    def status():
        r = box.call("gs.status", {"ids": [SERVER_ID, "NOPE"]})
        return r["data"] if r.get("ok") else r

    st = status()
    check(list(st) == [SERVER_ID] and st[SERVER_ID]["active"] == "active" and st[SERVER_ID]["since"] != "",
          "gs.status of a running server", st)
    r = box.call("gs.action", {"id": SERVER_ID, "op": "stop"})
    check(r.get("ok"), "gs.action stop", r)
    st = status()[SERVER_ID]
    check(st["active"] in ("inactive", "failed") and st["memory"] == 0, "stopped server reports inactive", st)
    rc, _ = box.sh("test -e /run/redazedivu-gs/%s.stdin" % SERVER_ID)
    check(rc != 0, "FIFO removed with the stopped socket unit")
    r = box.call("gs.command", {"id": SERVER_ID, "cmd": "list"})
    check(r.get("error") == "Server läuft nicht", "command to a stopped server refused", r)
    r = box.call("gs.players", {"id": SERVER_ID})
    check(r.get("data") == {"online": 0, "max": 0, "names": []}, "players of a stopped server", r)
    for op in ("start", "restart"):
        r = box.call("gs.action", {"id": SERVER_ID, "op": op})
        check(r.get("ok") and status()[SERVER_ID]["active"] == "active", "gs.action " + op, r)
    r = box.call("gs.action", {"id": SERVER_ID, "op": "kill"})
    check(r.get("error") == "unbekannte Aktion", "unknown op refused", r)
    wait_for(has_done, 60, 1)

    run_settings_and_players(box, d, has_done)

    # deletion
    r = box.call("gs.delete", {"id": SERVER_ID, "port": PORT})
    check(r.get("ok"), "gs.delete", r)
    archive = r.get("data", {}).get("archive", "")
    check(re.fullmatch(SRV + r"/\.deleted/3fa91c-\d{8}-\d{6}", archive) is not None, "archive path", archive)
    rc, out = box.sh("test -f %s/server.jar && test -f %s/logs/latest.log && stat -c %%a %s/.deleted" % (archive, archive, SRV))
    check(rc == 0 and out.strip() == "700", "directory archived, archive folder 0700", out)
    rc, _ = box.sh("test -e %s" % d)
    check(rc != 0, "server directory gone")
    rc, out = box.sh("ls /etc/systemd/system/%s.* 2>/dev/null; systemctl show -p LoadState --value %s.service"
                     % (UNIT, UNIT))
    check(out.strip() == "not-found", "units gone", out)
    rc, _ = box.sh("test -e /run/redazedivu-gs/%s.stdin" % SERVER_ID)
    check(rc != 0, "FIFO gone")
    rc, _ = box.sh("id gs_3fa91c")
    check(rc != 0, "user gone")
    _, ufw = box.sh("ufw status")
    check("25570" not in ufw, "port rules removed", ufw)
    rc, out = box.sh("pgrep -u %s java" % "$(stat -c %u " + archive + ")")
    check(rc != 0, "no server process left", out)

    run_refusal_crash_and_image(box)


def run_settings_and_players(box, d, has_done):
    """server.properties and the player lists of the running server, then of
    the stopped one: console lines on one, safe file edits on the other,
    nothing read or written through a link the game user planted."""
    sid = {"id": SERVER_ID}
    r = box.call("gs.settings.get", sid)
    entries = {e["key"]: e["value"] for e in (r.get("data") or {}).get("entries", [])}
    check(entries.get("motd") == "Box Test" and entries.get("server-port") == str(PORT), "settings: read", r)
    r = box.call("gs.settings.set", dict(sid, set=[{"key": "motd", "value": "Grüße: «Box»"}, {"key": "max-players", "value": "7"}]))
    check(r.get("ok"), "settings: saved", r)
    _, props = box.sh("cat %s/server.properties; stat -c '%%U %%G %%a' %s/server.properties" % (d, d))
    check("server-port=%d\nmotd=Gr\\u00FC\\u00DFe\\: \\u00ABBox\\u00BB\nmax-players=7\n" % PORT in props
          and props.startswith("# erstellt von Velmora Zuva\n") and props.strip().endswith("gs_3fa91c gs_3fa91c 640"),
          "settings: changed keys escaped, other lines kept, owner and mode kept", props)
    r = box.call("gs.settings.set", dict(sid, set=[{"key": "server-port", "value": "22"}]))
    check(r.get("error") == "server-port wird vom Panel verwaltet und kann hier nicht geändert werden",
          "settings: the game port is the panel's", r)

    # running: one console line per change, nothing else reaches the console
    def logged(text):
        return wait_for(lambda: text in (box.call("gs.log", {"id": SERVER_ID, "lines": 40}).get("data") or {}).get("log", ""), 10)

    changes = [({"op": "whitelist-add", "name": "Alice"}, "whitelist add Alice"),
               ({"op": "op", "name": "Alice"}, "op Alice"),
               ({"op": "ban-ip", "ip": "2001:DB8:0::7", "reason": "Spam bot"}, "ban-ip 2001:db8::7 Spam bot"),
               ({"op": "kick", "name": "Alice", "reason": "AFK"}, "kick Alice AFK")]
    for params, line in changes:
        r = box.call("gs.players.change", dict(sid, **params))
        check(r.get("data") == {"done": True, "via": "console"} and logged("Unknown or incomplete command: " + line),
              "players running: " + line, r)
    for bad in ({"op": "kick", "name": "Alice\nstop"}, {"op": "ban", "name": "Alice", "reason": "x\nstop"},
                {"op": "ban-ip", "ip": "1.2.3.4 \nstop"}):
        r = box.call("gs.players.change", dict(sid, **bad))
        check(not r.get("ok"), "players running: refused " + repr(bad), r)
    r = box.call("gs.status", {"ids": [SERVER_ID]})
    check(r["data"][SERVER_ID]["active"] == "active", "players running: no input stopped the server", r)
    r = box.call("gs.players.lists", sid)
    check(r.get("ok") and r["data"]["running"] is True and r["data"]["online_mode"] is True, "players running: lists", r)

    # stopped: the files, atomically and owned by the game user
    box.call("gs.action", {"id": SERVER_ID, "op": "stop"})
    _, shadow = box.sh("sha256sum /etc/shadow")
    box.sh("cd %s && ln -s /etc/shadow whitelist.json && ln -s /etc/shadow ops.json && mkfifo banned-players.json "
           "&& ln /etc/shadow banned-ips.json && chown -h gs_3fa91c: whitelist.json ops.json banned-players.json"
           % d, check_rc=True)
    r = box.call("gs.players.lists", sid)
    probs = (r.get("data") or {}).get("problems", [])
    check(r.get("ok") and r["data"]["running"] is False and len(probs) == 4 and "root:" not in json.dumps(r),
          "players stopped: planted links, FIFO and hard link reported, nothing read", r)
    for params in ({"op": "whitelist-add", "name": "Bob", "uuid": "069a79f444e94726a5befca90e38aaf5"},
                   {"op": "deop", "name": "Alice"}, {"op": "ban", "name": "Bob", "uuid": "069a79f444e94726a5befca90e38aaf5"},
                   {"op": "ban-ip", "ip": "203.0.113.9"}):
        r = box.call("gs.players.change", dict(sid, **params))
        check(not r.get("ok"), "players stopped: nothing through a planted " + params["op"], r)
    _, after = box.sh("sha256sum /etc/shadow; stat -c %%F %s/whitelist.json" % d)
    check(after.split("\n")[0] == shadow.strip() and "symbolic link" in after, "players stopped: /etc/shadow untouched", after)
    box.sh("cd %s && rm whitelist.json ops.json banned-players.json banned-ips.json" % d, check_rc=True)

    r = box.call("gs.players.change", dict(sid, op="whitelist-add", name="Bob"))
    check(r.get("data") == {"done": False, "need_profile": True}, "players stopped, online mode: asks for the profile", r)
    r = box.call("gs.players.change", dict(sid, op="whitelist-add", name="Bob", uuid="069a79f444e94726a5befca90e38aaf5"))
    check(r.get("data") == {"done": True, "via": "file"}, "players stopped: whitelist written", r)
    _, wl = box.sh("cat %s/whitelist.json; stat -c '%%U %%G %%a' %s/whitelist.json; ls -A %s" % (d, d, d))
    check('"uuid": "069a79f4-44e9-4726-a5be-fca90e38aaf5"' in wl and "gs_3fa91c gs_3fa91c 640" in wl
          and ".tmp-" not in wl, "players stopped: whitelist.json owned by the game user, no temporary file", wl)
    r = box.call("gs.settings.set", dict(sid, set=[{"key": "online-mode", "value": "false"}]))
    for params in ({"op": "op", "name": "Carol", "level": 2}, {"op": "ban", "name": "Dave", "reason": "Griefing"},
                   {"op": "ban-ip", "ip": "203.0.113.7"}, {"op": "pardon-ip", "ip": "203.0.113.7"}):
        r = box.call("gs.players.change", dict(sid, **params))
        check(r.get("data") == {"done": True, "via": "file"}, "players stopped: " + params["op"], r)
    r = box.call("gs.players.lists", sid)
    data = r.get("data") or {}
    check([(o["name"], o["level"]) for o in data.get("ops", [])] == [("Carol", 2)]
          and [(b["name"], b["reason"]) for b in data.get("bans", [])] == [("Dave", "Griefing")]
          and data.get("ip_bans") == [] and data.get("problems") == [], "players stopped: lists read back", r)
    r = box.call("gs.players.change", dict(sid, op="kick", name="Carol"))
    check(r.get("error") == "Server läuft nicht", "players stopped: no kick", r)

    # the game reads what the panel wrote (max-players, through Java's reader)
    box.sh("printf '' > %s/fake-players.txt" % d)
    box.call("gs.action", {"id": SERVER_ID, "op": "start"})
    r = wait_for(lambda: (lambda x: x if x.get("data", {}).get("max") == 7 else None)(box.call("gs.players", sid)), 60, 1)
    check(r is not None and r["data"] == {"online": 0, "max": 7, "names": []}, "settings: the game reads the written file",
          box.call("gs.players", sid))


def make_catalogue(work):
    """Catalogue and vendor answers beyond the fake's built-in ones: Paper
    1.20.4 (the console stand-in), 1.20.3 (software that exits at once) and
    one vendor image."""
    src = os.path.join(work, "crash")
    os.makedirs(src)
    with open(os.path.join(src, "Crash.java"), "w") as f:
        f.write('public class Crash { public static void main(String[] a) {'
                ' System.err.println("Fehler: Welt kaputt"); System.exit(1); } }\n')
    subprocess.run(["javac", "-d", src, os.path.join(src, "Crash.java")], check=True)
    cat = os.path.join(work, "cat")
    os.makedirs(os.path.join(cat, "files"))
    subprocess.run(["jar", "cfe", os.path.join(cat, "files", "crash.jar"), "Crash", "-C", src, "Crash.class"],
                   check=True)
    for version, jar in (("1.20.4", "server.jar"), ("1.20.3", "crash.jar")):
        d = os.path.join(cat, "v3/projects/paper/versions", version)
        os.makedirs(d)
        with open(os.path.join(d, "builds.json"), "w") as f:
            json.dump([{"id": 7, "channel": "STABLE", "downloads": {"server:default": {
                "name": jar, "url": "{{BASE}}/files/" + jar, "checksums": {"sha256": "{{SHA256:%s}}" % jar}}}}], f)
    d = os.path.join(cat, "images", IMAGE_ID)
    os.makedirs(d)
    with zipfile.ZipFile(os.path.join(d, "download"), "w") as z:
        z.writestr("insel/", "")
        z.writestr("insel/server.properties", "motd=Insel\r\nserver-port=1\r\n")
        z.writestr("insel/world/level.dat", "LEVEL")
        z.writestr("insel/eula.txt", "eula=false\n")
    for root, dirs, files in os.walk(work):
        for n in dirs + files:
            os.chmod(os.path.join(root, n), 0o755)


def create_and_wait(box, spec):
    r = box.call("gs.create", spec)
    if not r.get("ok"):
        return None, r
    job_id = r["data"]["job"]

    def job_done():
        j = box.call("job.get", {"id": job_id})
        return j if j.get("ok") and j["data"]["status"] != "running" else None

    j = wait_for(job_done, 180, 1)
    return (j["data"] if j else None), r


def run_refusal_crash_and_image(box):
    base = {"name": "X", "game": "paper", "ram": 1024, "eula": True}

    # Java 17 in the box, Paper 1.21.10 needs 21: refused before anything exists.
    job, r = create_and_wait(box, dict(base, id="3fa91e", version="latest", port=25572))
    check(job is not None and job["status"] == "failed", "too-old Java: creation fails", job or r)
    if job:
        check("Paper 1.21.10 braucht Java 21, gefunden wurde Java 17" in job.get("error", ""),
              "too-old Java: both versions named", job.get("error"))
    rc, out = box.sh("id gs_3fa91e || test -e %s/servers/3fa91e || ls /etc/systemd/system/redazedivu-gs-3fa91e.* "
                     "2>/dev/null" % SRV)
    check(rc != 0 and out.strip() == "", "too-old Java: no user, folder or unit made", out)

    # Software that exits at once: the job says so with the cause; the status shows it.
    job, r = create_and_wait(box, dict(base, id="3fa91f", version="1.20.3", port=25573))
    check(job is not None and job["status"] == "done", "crashing server: job ends with its record kept", job or r)
    if job:
        crash = (job.get("result") or {}).get("crash", "")
        check(crash.startswith("beendet mit Exit-Code 1") and "Welt kaputt" in crash, "crashing server: cause in result",
              job.get("result"))
        log = job.get("log", "")
        check("Der Server läuft nicht: beendet mit Exit-Code 1" in log and "Server gestartet" not in log,
              "crashing server: job log says it does not run", log)
        st = box.call("gs.status", {"ids": ["3fa91f"]}).get("data", {}).get("3fa91f", {})
        check("Welt kaputt" in st.get("crash", "") and st.get("active") != "active", "crashing server: status", st)
        run_crash_loop(box, "3fa91f")
    box.call("gs.delete", {"id": "3fa91f", "port": 25573})

    # A vendor image: unpacked below the server folder, owned by the game user.
    with open(os.path.join(os.environ.get("GAMEBOX_WORK", ""), "cat/images", IMAGE_ID, "download"), "rb") as f:
        sha = hashlib.sha256(f.read()).hexdigest()
    job, r = create_and_wait(box, dict(base, id="3fa920", version="1.20.4", port=25574, image_id=IMAGE_ID,
                                       image_sha=sha))
    check(job is not None and job["status"] == "done", "image: creation done", job or r)
    if job:
        log = job.get("log", "")
        check("Image wird geladen \u2026\n" in log and "Image entpackt (2 Dateien)\n" in log, "image: job log", log)
    d = SRV + "/servers/3fa920"
    rc, out = box.sh("stat -c '%%U %%a' %s/world %s/world/level.dat; cat %s/server.properties; ls -A %s"
                     % (d, d, d, d))
    lines = out.split("\n")
    check(lines[:2] == ["gs_3fa920 750", "gs_3fa920 640"], "image: files owned by the game user", out)
    check(lines[2:4] == ["motd=Insel", "server-port=25574"], "image: settings kept, port set", out)
    check(".image.zip" not in out, "image: archive removed", out)
    box.call("gs.delete", {"id": "3fa920", "port": 25574})


HOOK_BODIES = "/var/tmp/hook-bodies"  # the bound work folder is read-only in the box

RECEIVER = r'''
import http.server
class Hook(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with open("%s", "ab") as f:
            f.write(body.replace(b"\n", b" ") + b"\n")
        self.send_response(204)
        self.end_headers()
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", %d), Hook).serve_forever()
''' % (HOOK_BODIES, HOOK_PORT)


def start_panel_with_webhook(box):
    """The web panel in the box, its notifications going to one generic JSON
    webhook: a receiver on loopback that keeps every body it gets, a line each."""
    work = os.environ["GAMEBOX_WORK"]
    os.makedirs(os.path.join(work, "hook"), exist_ok=True)
    with open(os.path.join(work, "hook", "receiver.py"), "w") as f:
        f.write(RECEIVER)
    config = {"webhooks": [{"id": "h1", "name": "Empfänger", "format": "json",
                            "url": "http://127.0.0.1:%d/hook" % HOOK_PORT}],
              "mail": {"on": False, "host": "", "port": 587, "security": "starttls", "user": "", "from": "", "to": []},
              "events": {}}
    with open(os.path.join(work, "hook", "notify-config.json"), "w") as f:
        json.dump(config, f)
    box.sh("systemd-run --unit=hookrecv python3 /opt/panel-work/hook/receiver.py", check_rc=True)
    box.sh("mkdir -p -m 0700 /var/lib/ptest/data /var/lib/ptest/etc /var/lib/ptest/log && "
           "install -m 0600 /opt/panel-work/hook/notify-config.json /var/lib/ptest/data/ && "
           "systemd-run --unit=panelserve -E PANEL_DATA=/var/lib/ptest/data -E PANEL_ETC=/var/lib/ptest/etc "
           "-E PANEL_LOG=/var/lib/ptest/log -E PANEL_LISTEN=127.0.0.1:9443 /usr/local/bin/redazedivu serve", check_rc=True)
    up = wait_for(lambda: box.sh("curl -ksf https://127.0.0.1:9443/api/health")[0] == 0, 30)
    check(up, "the panel runs in the box", box.sh("journalctl -u panelserve --no-pager | tail -20")[1])


def hooked_loops(box, sid):
    """The crash-loop messages for sid that reached the webhook receiver."""
    _, out = box.sh("cat %s 2>/dev/null" % HOOK_BODIES)
    got = []
    for line in out.splitlines():
        try:
            b = json.loads(line)
        except ValueError:
            continue
        if b.get("event") == "crashloop" and b.get("server_id") == sid:
            got.append(b)
    return got


def run_crash_loop(box, sid):
    """A server that exits with status 1 at every start: systemd stops
    restarting it, the agent records the loop once with cause and log, the
    record survives an agent restart, and "start" clears it."""
    start_panel_with_webhook(box)
    unit = "redazedivu-gs-%s.service" % sid
    dropin = "/etc/systemd/system/%s.d/crashloop.conf" % unit
    _, text = box.sh("cat " + dropin)
    check("StartLimitIntervalSec=300\nStartLimitBurst=3\n" in text, "crash loop: drop-in written at creation", text)

    def looped():
        st = box.call("gs.status", {"ids": [sid]}).get("data", {}).get(sid, {})
        return st if st.get("crashloop") else None

    started = time.time()
    st = wait_for(looped, 150, 2)
    check(st is not None and time.time() - started < 120, "crash loop: stops within 2 minutes",
          "%.0f s, %s" % (time.time() - started, box.call("gs.status", {"ids": [sid]})))
    if not st:
        print(box.sh("journalctl -u %s --no-pager | tail -30" % unit)[1])
        return
    loop = st["crashloop"]
    check(st["active"] == "failed" and loop["cause"] == "beendet mit Exit-Code 1", "crash loop: failed, exit code", st)
    check("Fehler: Welt kaputt" in loop["log"] and len(loop["log"].strip().split("\n")) <= 20,
          "crash loop: the last log lines", loop["log"])
    _, show = box.sh("systemctl show %s -p NRestarts -p Result -p ActiveState" % unit)
    time.sleep(25)
    _, later = box.sh("systemctl show %s -p NRestarts -p Result -p ActiveState" % unit)
    # systemd 252 keeps the last run's result ("exit-code") when the limit is hit
    check(show == later and "ActiveState=failed" in show and "NRestarts=3" in show,
          "crash loop: restart count stays fixed", show + later)

    def loops_in_journal():
        r = box.call("gs.events", {"epoch": "neu", "after": 0})
        evs = r.get("data", {}).get("events", []) if r.get("ok") else []
        return [e for e in evs if e["id"] == sid and e["kind"] == "crashloop"], evs

    loops, evs = loops_in_journal()
    check(len(loops) == 1, "crash loop: recorded exactly once", evs)
    hooks = wait_for(lambda: hooked_loops(box, sid), 30)
    check(len(hooks) == 1 and hooks[0]["cause"] == "beendet mit Exit-Code 1" and "Welt kaputt" in hooks[0]["log"],
          "crash loop: one message with cause and log reaches the webhook receiver", box.sh("cat " + HOOK_BODIES)[1])
    check(any(e["id"] == sid and e["kind"] == "crash" and e["cause"] == "beendet mit Exit-Code 1" for e in evs),
          "crash loop: the crashes before it recorded with their cause", evs)

    # A server whose drop-in is missing (made before) gets it at agent start;
    # the loop stays recorded across the restart and is not recorded again.
    box.sh("rm -r /etc/systemd/system/%s.d && systemctl daemon-reload" % unit, check_rc=True)
    box.sh("systemctl restart redazedivu-agent", check_rc=True)
    wait_for(lambda: box.call("ping").get("ok"), 20)
    ok = wait_for(lambda: box.sh("test -f " + dropin)[0] == 0, 10)
    check(ok, "crash loop: drop-in of an older server written at agent start")
    check(looped() is not None, "crash loop: still shown after an agent restart")
    time.sleep(2)
    check(len(loops_in_journal()[0]) == 1, "crash loop: not recorded twice after an agent restart")
    time.sleep(12)  # two rounds of the panel's journal reader, over its new connection to the agent
    check(len(hooked_loops(box, sid)) == 1, "crash loop: the receiver still has exactly one message after an agent restart",
          box.sh("cat " + HOOK_BODIES)[1])

    r = box.call("gs.action", {"id": sid, "op": "start"})
    st = box.call("gs.status", {"ids": [sid]}).get("data", {}).get(sid, {})
    check(r.get("ok") and not st.get("crashloop"), "crash loop: start clears it", (r, st))
    box.call("gs.action", {"id": sid, "op": "stop"})


def run_bench(box):
    units = []
    for i in range(50):
        sid = "b%05d" % i
        units.append("printf '[Service]\\nExecStart=/bin/sleep infinity\\n' > /etc/systemd/system/redazedivu-gs-%s.service"
                     % sid)
    box.sh(" && ".join(units) + " && systemctl daemon-reload", check_rc=True)
    box.sh("systemctl start " + " ".join("redazedivu-gs-b%05d.service" % i for i in range(0, 50, 5)), check_rc=True)
    rc, out = box.sh("/usr/local/bin/gamestatus_bench 50 7")
    print(out, flush=True)
    check(rc == 0, "batched gs.status gives the same reply as one call per unit", out)


if __name__ == "__main__":
    sys.exit(main())

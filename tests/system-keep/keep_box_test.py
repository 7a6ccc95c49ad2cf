#!/usr/bin/env python3
"""Java runtimes and backups on a real systemd, driven through the agent's socket.

Boots the test box, runs the agent as root inside it with the fake catalogue
on loopback serving the console stand-in as "server.jar" and a small Java
runtime (a wrapper around the box's Java 17 that reports itself as Java 21)
as the distributor's archive. Checks: a checksum mismatch installs nothing;
a server of a version that needs Java 21 is created with the runtime
installed on the way and its unit runs it; the runtime cannot be removed
while used. Then backs up the running server (the console stand-in logs the
save-off / save-all / save-on it received), changes its world, restores and
finds the old bytes; refuses hostile archives and a backup larger than the
free space, leaving the server running; and measures backup and restore of a
1 GB world.

Run by ctest (panel_box_test), which sets SDBOX, SDBOX_BASE, SDBOX_NAME and
PANEL_EXE; CATALOGUE names the fake catalogue.
usage: keep_box_test.py --source SOURCE_DIR
Exits 77 (skipped) when not run as root or without javac.
"""
import argparse
import calendar
import io
import json
import os
import platform
import shutil
import sys
import tarfile
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../system"))
import boxtest  # noqa: E402
from boxtest import SKIP, Box, check, wait_for  # noqa: E402

SERVER_ID = "4ab01c"
PORT = 25580
UNIT = "redazedivu-gs-" + SERVER_ID
SRV = "/srv/redazedivu"
OPT = "/opt/redazedivu"
CAT_PORT = 18081

def arch():
    m = platform.machine()
    return {"x86_64": "x64", "amd64": "x64", "aarch64": "aarch64", "arm64": "aarch64"}.get(m, m)


def make_jre(cat):
    """A runtime archive: bin/java reports Java 21 and otherwise runs the box's own Java."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as t:
        def add(name, data, mode):
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = mode
            t.addfile(info, io.BytesIO(data))
        d = tarfile.TarInfo("jdk-21.0.5+11-jre")
        d.type = tarfile.DIRTYPE
        d.mode = 0o755
        t.addfile(d)
        add("jdk-21.0.5+11-jre/bin/java",
            b'#!/bin/sh\nif [ "$1" = -version ]; then echo \'openjdk version "21.0.5" 2024-10-15\' >&2; exit 0; fi\n'
            b'exec /usr/bin/java "$@"\n', 0o755)
        add("jdk-21.0.5+11-jre/release", b'JAVA_VERSION="21.0.5"\n', 0o644)
    os.makedirs(os.path.join(cat, "files"), exist_ok=True)
    with open(os.path.join(cat, "files", "jre21.tar.gz"), "wb") as f:
        f.write(buf.getvalue())
    for major, checksum in ((21, "{{SHA256:jre21.tar.gz}}"), (25, "0" * 64)):
        d = os.path.join(cat, "v3/assets/latest/%d" % major)
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "hotspot.json"), "w") as f:
            json.dump([{"binary": {"architecture": arch(), "image_type": "jre", "os": "linux",
                                   "package": {"checksum": checksum, "link": "{{BASE}}/files/jre21.tar.gz",
                                               "name": "jre21.tar.gz", "size": 1}},
                        "version": {"openjdk_version": "21.0.5+11"}}], f)


def job_of(box, r, timeout=300):
    if not r.get("ok"):
        return None
    job_id = r["data"]["job"]

    def done():
        j = box.call("job.get", {"id": job_id})
        return j if j.get("ok") and j["data"]["status"] != "running" else None

    j = wait_for(done, timeout, 0.5)
    return j["data"] if j else None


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

    work = tempfile.mkdtemp(prefix="keepbox-")
    os.environ["KEEPBOX_WORK"] = work
    os.chmod(work, 0o755)
    boxtest.server_jar(a.source, work)
    make_jre(os.path.join(work, "cat"))
    for root, dirs, files in os.walk(work):
        for n in dirs + files:
            os.chmod(os.path.join(root, n), 0o755)

    env = dict(os.environ)
    env["SDBOX_BIND"] = " ".join([
        env["PANEL_EXE"] + ":/usr/local/bin/redazedivu",
        env["CATALOGUE"] + ":/usr/local/bin/fake_catalogue",
        work + ":/opt/panel-work",
    ])
    box = Box(script, env)
    box.sd("start")
    try:
        if start_agent(box):
            run_java(box)
            if not boxtest.failures:
                run_backups(box)
    finally:
        box.sd("stop", check_rc=False)
        shutil.rmtree(work, ignore_errors=True)
    return boxtest.summary()


def start_agent(box):
    box.sh("useradd --system --user-group --no-create-home redazedivu", check_rc=True)
    box.sh("systemd-run --unit=fakecat /usr/local/bin/fake_catalogue --port %d --jar /opt/panel-work/server.jar "
           "--dir /opt/panel-work/cat" % CAT_PORT, check_rc=True)
    base = "http://127.0.0.1:%d" % CAT_PORT
    box.sh("systemd-run --unit=redazedivu-agent -E PANEL_PAPER_URL=%s -E PANEL_MOJANG_URL=%s -E PANEL_VENDOR_URL=%s "
           "-E PANEL_JAVA_URL=%s /usr/local/bin/redazedivu agent" % (base, base, base, base), check_rc=True)
    up = wait_for(lambda: box.call("ping").get("ok"), 20)
    check(up, "agent answers on its socket")
    if not up:
        print(box.sh("journalctl -u redazedivu-agent --no-pager | tail -20")[1])
    return up


def run_java(box):
    # A checksum that does not match changes nothing.
    job = job_of(box, box.call("gs.java.install", {"major": 25}))
    check(job is not None and job["status"] == "failed" and "Prüfsumme" in job.get("error", ""),
          "runtime with a wrong checksum is refused", job)
    rc, out = box.sh("ls -A %s/java 2>/dev/null" % OPT)
    check(out.strip() == "", "nothing left of the refused runtime", out)

    r = box.call("gs.java.fit", {"game": "paper", "version": "latest"})
    check(r.get("data", {}).get("install") == 21 and r["data"].get("java") == "", "latest needs a Java 21 to install", r)

    spec = {"id": SERVER_ID, "name": "Sicherung", "game": "paper", "version": "latest", "ram": 1024, "port": PORT,
            "eula": True}
    job = job_of(box, box.call("gs.create", spec))
    check(job is not None and job["status"] == "failed" and "braucht Java 21" in job.get("error", ""),
          "creation without a fitting Java is refused", job)
    job = job_of(box, box.call("gs.create", dict(spec, install_java=True)))
    check(job is not None and job["status"] == "done", "creation with the runtime installed on the way",
          job and (job.get("log", "") + job.get("error", "")))
    if not job or job["status"] != "done":
        return
    check("Java 21 (21.0.5+11) installiert unter %s/java/21" % OPT in job.get("log", ""), "job log names the runtime",
          job.get("log"))
    _, unit = box.sh("grep ^ExecStart= /etc/systemd/system/%s.service" % UNIT)
    check(unit.startswith("ExecStart=%s/java/21/bin/java " % OPT), "the unit runs the installed runtime", unit)
    _, mode = box.sh("stat -c '%%U %%a' %s/java/21 %s/java/21/bin/java" % (OPT, OPT))
    check(mode.split("\n")[:2] == ["root 755", "root 755"], "runtime root-owned and runnable by the game user", mode)

    def has_done():
        r = box.call("gs.log", {"id": SERVER_ID, "lines": 50})
        return r if r.get("ok") and "Done (" in r["data"]["log"] else None

    check(wait_for(has_done, 90, 1) is not None, "server runs on the installed runtime")
    r = box.call("gs.java.list")
    rt = [x for x in r.get("data", []) if x.get("major") == 21 and not x.get("system")]
    check(len(rt) == 1 and rt[0].get("used_by") == [SERVER_ID], "runtime listed with its server", r)
    r = box.call("gs.java.remove", {"major": 21})
    check(not r.get("ok") and "wird noch genutzt" in r.get("error", ""), "runtime in use cannot be removed", r)


def hostile_archive():
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as t:
        info = tarfile.TarInfo("world/level.dat")
        info.size = 3
        t.addfile(info, io.BytesIO(b"BAD"))
        info = tarfile.TarInfo("../../../etc/evil")
        info.size = 4
        t.addfile(info, io.BytesIO(b"EVIL"))
    return buf.getvalue()


def run_backups(box):
    d = SRV + "/servers/" + SERVER_ID
    bdir = SRV + "/backups/" + SERVER_ID
    user = "gs_" + SERVER_ID
    box.sh("mkdir -p %s/world && printf OLD > %s/world/level.dat && chown -R %s:%s %s/world && "
           "ln /etc/shadow %s/world/hard && ln -s /etc/shadow %s/world/soft" % (d, d, user, user, d, d, d), check_rc=True)

    # A running server: save-off and save-all flush first, save-on after.
    job = job_of(box, box.call("gs.backup", {"id": SERVER_ID, "keep": {"keep_hourly": 24, "keep_daily": 14,
                                                                         "keep_weekly": 8}}))
    check(job is not None and job["status"] == "done", "backup of the running server", job)
    if not job or job["status"] != "done":
        return
    log = job.get("log", "")
    want = ["Konsole: save-off, save-all flush\n", "Welt gespeichert\n", "Konsole: save-on\n"]
    check(all(w in log for w in want) and log.find(want[0]) < log.find(want[2]), "job log shows the save dance", log)
    _, sl = box.sh("cat %s/logs/latest.log" % d)
    order = [sl.find("Automatic saving is now disabled"), sl.find("Saved the game"),
             sl.find("Automatic saving is now enabled")]
    check(-1 not in order and order == sorted(order), "server received save-off, save-all, save-on in order", sl)
    name = job["result"]["name"]
    _, st = box.sh("stat -c '%%U %%G %%a' %s %s/%s" % (bdir, bdir, name))
    check(st.split("\n")[:2] == ["root redazedivu 750", "root redazedivu 640"],
          "backup root-owned, readable by the panel's group", st)
    _, listing = box.sh("tar tzf %s/%s" % (bdir, name))
    entries = listing.split()
    check("world/level.dat" in entries and "server.jar" in entries, "archive holds the server folder", listing)
    check("world/hard" not in entries and "world/soft" not in entries, "links and foreign files stay out", listing)

    # Change the world, restore, find the old bytes.
    box.sh("printf NEW > %s/world/level.dat" % d, check_rc=True)
    job = job_of(box, box.call("gs.restore", {"id": SERVER_ID, "name": name}))
    check(job is not None and job["status"] == "done", "restore done", job)
    _, data = box.sh("cat %s/world/level.dat; echo; stat -c %%U %s/world/level.dat" % (d, d))
    check(data.split("\n")[:2] == ["OLD", user], "old world back, owned by the game user", data)
    _, active = box.sh("systemctl is-active %s.service" % UNIT)
    check(active.strip() == "active", "server runs again after the restore", active)
    r = box.call("gs.backup.list", {"id": SERVER_ID})
    names = [b["name"] for b in r.get("data", {}).get("backups", [])]
    check(len(names) == 2 and name in names, "the replaced state was kept as a backup", r)
    pre = [n for n in names if n != name]
    if pre:
        _, pl = box.sh("mkdir -p /tmp/pre && tar xzf %s/%s -C /tmp/pre world/level.dat && cat /tmp/pre/world/level.dat"
                       % (bdir, pre[0]))
        check(pl.strip() == "NEW", "the kept state holds the changed world", pl)

    # A hostile archive is refused and changes nothing.
    with open(os.path.join(os.environ["KEEPBOX_WORK"], "hostile.tar.gz"), "wb") as f:
        f.write(hostile_archive())
    box.sh("cp /opt/panel-work/hostile.tar.gz %s/20200101-000000.tar.gz" % bdir, check_rc=True)
    job = job_of(box, box.call("gs.restore", {"id": SERVER_ID, "name": "20200101-000000.tar.gz"}))
    check(job is not None and job["status"] == "failed" and "unsicherer Pfad im Archiv" in job.get("error", ""),
          "hostile archive refused", job)
    rc, _ = box.sh("test -e /etc/evil || test -e %s/../evil" % SRV)
    check(rc != 0, "nothing written outside")
    _, data = box.sh("cat %s/world/level.dat; echo; systemctl is-active %s.service; ls -A %s" % (d, UNIT, SRV))
    lines = data.split("\n")
    check(lines[:2] == ["OLD", "active"], "world untouched and server running after the refusal", data)
    check(not any(x.startswith(".restore-") or x.startswith(".replaced-") for x in lines[2:]), "no work folders left",
          data)

    # An agent that ended between a restore's two renames left the server
    # folder aside: starting the server puts it back first.
    box.sh("systemctl stop %s.service && mv %s %s/.replaced-%s" % (UNIT, d, SRV, SERVER_ID), check_rc=True)
    r = box.call("gs.action", {"id": SERVER_ID, "op": "start"})
    _, data = box.sh("cat %s/world/level.dat; echo; systemctl is-active %s.service; ls -A %s" % (d, UNIT, SRV))
    lines = data.split("\n")
    check(r.get("ok") and lines[:2] == ["OLD", "active"] and not any(x.startswith(".replaced-") for x in lines[2:]),
          "an interrupted restore's folder is put back when the server starts", [r, data])

    # A world larger than the free space: refused before the server is told anything.
    box.sh("mount -t tmpfs -o size=1m tmpfs %s && head -c 4000000 /dev/urandom > %s/world/big.dat && chown %s %s/world/big.dat"
           % (bdir, d, user, d), check_rc=True)
    mark = len(box.sh("cat %s/logs/latest.log" % d)[1])
    job = job_of(box, box.call("gs.backup", {"id": SERVER_ID, "keep": {"keep_hourly": 24, "keep_daily": 14,
                                                                         "keep_weekly": 8}}))
    check(job is not None and job["status"] == "failed" and "Nicht genug freier Speicherplatz" in job.get("error", ""),
          "backup larger than the free space fails cleanly", job)
    _, rest = box.sh("tail -c +%d %s/logs/latest.log; ls -A %s; systemctl is-active %s.service" % (mark + 1, d, bdir, UNIT))
    check("save-off" not in rest and "Automatic saving is now disabled" not in rest and rest.strip().endswith("active")
          and ".part" not in rest, "server left running, saving untouched, no partial archive", rest)
    box.sh("umount %s; rm -f %s/world/big.dat" % (bdir, d))

    run_retention(box, bdir)
    measure(box, d, user)


def expected_tiers(times, now, hourly=24, daily=14, weekly=8):
    """The names the retention keeps, computed independently: all younger
    than hourly hours, the newest per UTC day and per Monday-based UTC week in
    the last daily days / weekly weeks, and the newest of all."""
    order = sorted(times, key=lambda t: -t)
    keep = {order[0]}
    day = lambda t: t // 86400
    week = lambda t: (t // 86400 + 3) // 7
    seen_d, seen_w = set(), set()
    for t in order:
        if now - t < hourly * 3600:
            keep.add(t)
        di, wi = day(now) - day(t), week(now) - week(t)
        if 0 <= di < daily and di not in seen_d:
            seen_d.add(di)
            keep.add(t)
        if 0 <= wi < weekly and wi not in seen_w:
            seen_w.add(wi)
            keep.add(t)
    return keep


def run_retention(box, bdir):
    """Two months of hourly backups (at half past each hour) before now, then
    one real backup: its retention leaves exactly the tiers."""
    if time.gmtime().tm_min in (29, 30):
        time.sleep(90)  # away from the half hour, so no simulated backup sits on the 24-hour edge
    now = int(time.time())
    first = now - 60 * 86400
    times = [t for t in range(first - first % 3600 + 1800, now - 60, 3600)]
    names = [time.strftime("%Y%m%d-%H%M%S", time.gmtime(t)) + ".tar.gz" for t in times]
    with open(os.path.join(os.environ["KEEPBOX_WORK"], "names.txt"), "w") as f:
        f.write("\n".join(names) + "\n")
    box.sh("rm -f %s/*.tar.gz && cd %s && xargs touch < /opt/panel-work/names.txt" % (bdir, bdir), check_rc=True)
    job = job_of(box, box.call("gs.backup", {"id": SERVER_ID, "keep": {"keep_hourly": 24, "keep_daily": 14,
                                                                         "keep_weekly": 8}}))
    check(job is not None and job["status"] == "done", "backup after two months of backups", job)
    if not job or job["status"] != "done":
        return
    newest = job["result"]["name"]
    t_new = calendar.timegm(time.strptime(newest[:15], "%Y%m%d-%H%M%S"))
    want = expected_tiers(times + [t_new], t_new)
    want_names = sorted(time.strftime("%Y%m%d-%H%M%S", time.gmtime(t)) + ".tar.gz" for t in want)
    r = box.call("gs.backup.list", {"id": SERVER_ID})
    got = sorted(b["name"] for b in r.get("data", {}).get("backups", []))
    check(got == want_names, "retention leaves exactly the tiers (%d of %d)" % (len(got), len(names) + 1),
          "missing %s, extra %s" % (sorted(set(want_names) - set(got)), sorted(set(got) - set(want_names))))
    check(len(job["result"]["removed"]) == len(names) + 1 - len(got), "the job names what it removed",
          len(job["result"]["removed"]))


def measure(box, d, user):
    """Backup and restore of a 1 GB world (random bytes: as incompressible as region files)."""
    box.sh("mkdir -p %s/world/region && for i in $(seq 1 32); do head -c 33554432 /dev/urandom > %s/world/region/r.$i.mca; "
           "done && chown -R %s:%s %s/world" % (d, d, user, user, d), check_rc=True)
    t0 = time.time()
    job = job_of(box, box.call("gs.backup", {"id": SERVER_ID, "keep": {"keep_hourly": 24, "keep_daily": 14,
                                                                         "keep_weekly": 8}}), 900)
    t_backup = time.time() - t0
    check(job is not None and job["status"] == "done", "1 GB backup", job)
    if not job or job["status"] != "done":
        return
    res = job["result"]
    t0 = time.time()
    job = job_of(box, box.call("gs.restore", {"id": SERVER_ID, "name": res["name"]}), 1800)
    t_restore = time.time() - t0
    check(job is not None and job["status"] == "done", "1 GB restore", job)
    print("MEASURE world %.0f MB in %d files, archive %.0f MB, backup %.1f s, restore %.1f s (restore includes its own "
          "backup of the current state)" % (res["bytes"] / 1e6, res["files"], res["size"] / 1e6, t_backup, t_restore),
          flush=True)


if __name__ == "__main__":
    sys.exit(main())

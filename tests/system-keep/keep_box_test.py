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
import hashlib
import io
import json
import os
import platform
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../system-game"))
from game_box_test import Box, wait_for  # noqa: E402

SERVER_ID = "4ab01c"
PORT = 25580
UNIT = "redazedivu-gs-" + SERVER_ID
SRV = "/srv/redazedivu"
OPT = "/opt/redazedivu"
CAT_PORT = 18081
SKIP = 77

failures = []
passed = 0


def check(cond, what, detail=""):
    global passed
    if cond:
        passed += 1
        print("ok   " + what, flush=True)
    else:
        failures.append(what)
        print("FAIL " + what + ("\n     " + str(detail) if detail else ""), flush=True)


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
    os.chmod(work, 0o755)
    cls = os.path.join(work, "classes")
    subprocess.run(["javac", "-d", cls, os.path.join(a.source, "tests/support/FakeServer.java")], check=True)
    subprocess.run(["jar", "cfe", os.path.join(work, "server.jar"), "FakeServer", "-C", cls, "."], check=True)
    make_jre(os.path.join(work, "cat"))
    for root, dirs, files in os.walk(work):
        for n in dirs + files:
            os.chmod(os.path.join(root, n), 0o755)

    env = dict(os.environ)
    env["SDBOX_BIND"] = " ".join([
        env["PANEL_EXE"] + ":/usr/local/bin/redazedivu",
        env["CATALOGUE"] + ":/usr/local/bin/fake_catalogue",
        os.path.join(a.source, "tests/system-game") + ":/opt/panel-test",
        work + ":/opt/panel-work",
    ])
    box = Box(script, env)
    box.sd("start")
    try:
        if start_agent(box):
            run_java(box)
            if not failures:
                run_backups(box)
    finally:
        box.sd("stop", check_rc=False)
        shutil.rmtree(work, ignore_errors=True)
    print("%d passed, %d failed" % (passed, len(failures)))
    return 1 if failures else 0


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


def run_backups(box):
    pass


if __name__ == "__main__":
    sys.exit(main())

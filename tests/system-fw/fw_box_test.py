#!/usr/bin/env python3
"""The firewall actions against a real ufw, driven through the agent's socket.

Boots the test box (private network only), removes ufw, runs the agent as
root inside it (not in test mode) and checks switching on (with installation),
reading the status, adding allow and deny rules, deleting by number and raw
text, the two refusals that keep the machine reachable, and switching off,
each time against what ufw itself reports.

usage: fw_box_test.py --build BUILD_DIR --source SOURCE_DIR --exe PATH
Exits 77 (skipped) when not run as root.
"""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../system"))
import boxtest  # noqa: E402
from boxtest import SKIP, Box, check, wait_for  # noqa: E402


class FwBox(Box):
    def ufw_rules(self):
        """The numbered rules as ufw prints them, each line without its number."""
        _, out = self.sh("ufw status numbered")
        rules = []
        for line in out.splitlines():
            if line.startswith("["):
                rules.append(" ".join(line.split("]", 1)[1].split()))
        return out, rules


def run_job(box, on):
    r = box.call("fw.enable", {"on": on})
    if not r.get("ok"):
        return {"status": "no job", "error": r.get("error"), "log": ""}
    job_id = r["data"]["job"]

    def done():
        j = box.call("job.get", {"id": job_id})
        return j["data"] if j.get("ok") and j["data"]["status"] != "running" else None

    return wait_for(done, 300, 1) or {"status": "still running", "log": "", "error": ""}


def run_checks(box, exe):
    box.sh("useradd --system --user-group --no-create-home redazedivu", check_rc=True)
    rc, ip = box.sh("ip -o link | grep -v ' lo:' || true")
    check(ip.strip() == "", "the box has no network but loopback", ip)
    # The agent must install ufw itself; keep the package file for the offline box.
    rc, out = box.sh("apt-get remove -y -q ufw >/dev/null 2>&1; command -v ufw || echo gone")
    check(out.strip() == "gone", "ufw removed before the agent starts", out)
    box.sh("systemd-run --unit=panel-agent %s agent" % exe, check_rc=True)
    up = wait_for(lambda: box.call("ping").get("ok"), 20)
    check(up, "agent answers on its socket")
    if not up:
        print(box.sh("journalctl -u panel-agent --no-pager | tail -20")[1])
        return

    st = box.call("fw.status")
    check(st.get("ok") and st["data"]["installed"] is False and st["data"]["rules"] is None
          and st["data"]["needs"] == [{"port": "22/tcp", "comment": "SSH"},
                                      {"port": "9443/tcp", "comment": "Velmora Zuva"}]
          and st["data"]["ssh_port"] == 22,
          "status without ufw: not installed, rules null, needs filled", st)

    job = run_job(box, True)
    log = job.get("log", "")
    check(job["status"] == "done", "switching on ends done", "%s\n%s" % (job.get("error"), log))
    check(job.get("title") == "Firewall einschalten", "job title", job.get("title"))
    order = ["$ apt-get install -y -q ufw\n", "Gebe frei, was der Server braucht:\n  22/tcp (SSH)\n  9443/tcp (Velmora Zuva)\n",
             "$ ufw default deny incoming\n", "$ ufw default allow outgoing\n", "$ ufw --force enable\n"]
    at, missing = 0, None
    for w in order:
        p = log.find(w, at)
        if p < 0:
            missing = w
            break
        at = p
    check(missing is None, "job log: installation, needs, policies, enable", "missing %r in:\n%s" % (missing, log))
    check("$ ufw allow" not in log, "opening the needs stays out of the job log", log)

    out, rules = box.ufw_rules()
    check("Status: active" in out, "ufw reports active", out)
    check(rules == ["22/tcp ALLOW IN Anywhere # SSH", "9443/tcp ALLOW IN Anywhere # Velmora Zuva",
                    "22/tcp (v6) ALLOW IN Anywhere (v6) # SSH", "9443/tcp (v6) ALLOW IN Anywhere (v6) # Velmora Zuva"],
          "ufw holds exactly the two access needs", out)
    _, verbose = box.sh("ufw status verbose")
    check("deny (incoming)" in verbose and "allow (outgoing)" in verbose, "default policies set", verbose)

    st = box.call("fw.status")["data"]
    check(st["installed"] and st["active"] and st["incoming"] == "deny", "status: installed, active, incoming deny", st)
    guards = [(r["num"], r["to"], r["v6"]) for r in st["rules"] if r["guard"]]
    check(guards == [(1, "22/tcp", False), (2, "9443/tcp", False)], "the IPv4 access rules are guarded", st["rules"])

    adds = [
        ({"action": "allow", "port": "8080"}, True),
        ({"action": "allow", "port": "30000:30100", "proto": "udp", "comment": "Spiele (Test)"}, True),
        ({"action": "allow", "port": "25565", "proto": "tcp", "from": "203.0.113.0/24", "comment": "Büro"}, True),
        ({"action": "deny", "from": "198.51.100.7"}, True),
        ({"action": "deny", "port": "22", "from": "198.51.100.8/32"}, True),
        # ufw cannot put an IPv6 rule before the IPv4 ones: appended instead
        ({"action": "deny", "from": "2001:db8::/48"}, True),
    ]
    for params, _ in adds:
        r = box.call("fw.add", params)
        check(r.get("ok") and r.get("data") == {"ok": True}, "fw.add %s" % json.dumps(params, ensure_ascii=False), r)
    out, rules = box.ufw_rules()
    check(rules[:2] == ["22 DENY IN 198.51.100.8", "Anywhere DENY IN 198.51.100.7"],
          "deny rules went to the front", out)
    for line in ["8080 ALLOW IN Anywhere", "30000:30100/udp ALLOW IN Anywhere # Spiele (Test)",
                 "25565/tcp ALLOW IN 203.0.113.0/24 # Büro", "8080 (v6) ALLOW IN Anywhere (v6)",
                 "Anywhere (v6) DENY IN 2001:db8::/48"]:
        check(line in rules, "ufw shows: " + line, out)

    refused = [
        ("fw.add", {"action": "deny", "port": "22"},
         "dieser Port wird für den Zugang zum Server gebraucht (SSH) und kann nicht für alle gesperrt werden"),
        ("fw.add", {"action": "deny", "port": "9000:10000", "proto": "tcp"},
         "dieser Port wird für den Zugang zum Server gebraucht (Velmora Zuva) und kann nicht für alle gesperrt werden"),
        ("fw.add", {"action": "allow", "port": "80", "comment": "x; rm -rf /"},
         "Bemerkung: höchstens 60 Zeichen, keine Sonderzeichen"),
    ]
    st = box.call("fw.status")["data"]
    ssh = [r for r in st["rules"] if r["to"] == "22/tcp" and r["guard"]]
    check(len(ssh) == 1, "one guarded SSH rule after the additions", st["rules"])
    if ssh:
        refused.append(("fw.delete", {"num": ssh[0]["num"], "raw": ssh[0]["raw"]},
                        "diese Regel hält den Zugang zum Server offen und kann nicht gelöscht werden"))
    before = box.ufw_rules()[1]
    for action, params, text in refused:
        r = box.call(action, params)
        check(not r.get("ok") and r.get("error") == text, "%s refused: %s" % (action, text), r)
    check(box.ufw_rules()[1] == before, "refusals leave ufw unchanged")

    web = [r for r in st["rules"] if r["to"] == "8080" and not r["v6"]]
    if web:
        r = box.call("fw.delete", {"num": web[0]["num"], "raw": web[0]["raw"] + " "})
        check(not r.get("ok") and r.get("error") == "die Regeln haben sich geändert – bitte neu laden",
              "a stale raw text is refused", r)
        r = box.call("fw.delete", {"num": web[0]["num"], "raw": web[0]["raw"]})
        check(r.get("ok"), "fw.delete by number and raw text", r)
        out, rules = box.ufw_rules()
        check("8080 ALLOW IN Anywhere" not in rules and "8080 (v6) ALLOW IN Anywhere (v6)" in rules,
              "ufw lost exactly the deleted rule", out)
    else:
        check(False, "the 8080 rule is listed", st["rules"])
    r = box.call("fw.delete", {"num": 99, "raw": "x"})
    check(r.get("error") == "Regel nicht gefunden – bitte neu laden", "an unknown number is refused", r)

    job = run_job(box, False)
    check(job["status"] == "done" and job.get("title") == "Firewall ausschalten" and "$ ufw disable\n" in job.get("log", ""),
          "switching off", job)
    _, out = box.sh("ufw status")
    check("Status: inactive" in out, "ufw reports inactive", out)
    st = box.call("fw.status")["data"]
    check(st["active"] is False and len(st["rules"]) == 0, "status after switching off", st)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--exe", required=True)
    a = ap.parse_args()
    if os.geteuid() != 0:
        print("skipped: needs root")
        return SKIP
    script = os.path.join(a.source, "tests/system/sdbox.sh")
    build = os.path.realpath(a.build)
    env = dict(os.environ)
    env.setdefault("SDBOX_BASE", "/tmp/sdbox-fw")
    env.setdefault("SDBOX_NAME", "fwbox")
    env["SDBOX_NET"] = "private"  # ufw runs in there: never on the host's network
    env["SDBOX_BIND"] = "%s:/opt/panel-build" % build
    box = FwBox(script, env)
    box.sd("prepare")
    box.sd("start")
    try:
        run_checks(box, "/opt/panel-build/" + os.path.relpath(os.path.realpath(a.exe), build))
    finally:
        box.sd("stop", check_rc=False)
    return boxtest.summary()


if __name__ == "__main__":
    sys.exit(main())

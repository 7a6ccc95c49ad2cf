"""What the Python box tests share: the check tally, the handle on a booted
test box (tests/system/sdbox.sh), the agent client run inside it, waiting,
and the console stand-in packed as a server jar.

A test script puts this folder on sys.path and imports from it:

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../system"))
    import boxtest
    from boxtest import Box, check, wait_for
    ...
    return boxtest.summary()
"""
import json
import os
import subprocess
import time

SKIP = 77  # ctest's "skipped" status

failures = []
passed = 0


def check(cond, what, detail=""):
    """Records one check and prints it as "ok" or "FAIL" with the detail."""
    global passed
    if cond:
        passed += 1
        print("ok   " + what, flush=True)
    else:
        failures.append(what)
        print("FAIL " + what + ("\n     " + str(detail) if detail else ""), flush=True)


def summary():
    """Prints the tally; the script's exit status."""
    print("%d passed, %d failed" % (passed, len(failures)))
    return 1 if failures else 0


# The agent client, run inside the box with "python3 -c", so no folder of the
# source tree has to be bound into it.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "agentcall.py")) as _f:
    AGENT_CLIENT = _f.read()


class Box:
    def __init__(self, script, env):
        self.script = script
        self.env = env

    def sd(self, *args, check_rc=True):
        r = subprocess.run(["bash", self.script, *args], env=self.env,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if check_rc and r.returncode != 0:
            raise RuntimeError("sdbox.sh %s: status %d\n%s%s" % (" ".join(args), r.returncode, r.stdout, r.stderr))
        return r

    def sh(self, cmd, check_rc=False):
        """Runs a shell command line inside the box; returns (rc, stdout)."""
        r = self.sd("exec", "sh", "-c", cmd, check_rc=False)
        if check_rc and r.returncode != 0:
            raise RuntimeError("%s: %s %s" % (cmd, r.stdout, r.stderr))
        return r.returncode, r.stdout

    def call(self, action, params=None):
        """One agent action over its socket in the box; the reply object."""
        args = ["exec", "python3", "-c", AGENT_CLIENT, action]
        if params is not None:
            args.append(json.dumps(params))
        r = self.sd(*args, check_rc=False)
        try:
            return json.loads(r.stdout)
        except ValueError:
            return {"ok": False, "error": "no reply: %r %r" % (r.stdout, r.stderr)}


def wait_for(fn, timeout, step=0.5):
    """Calls fn until it returns something true or timeout seconds passed."""
    end = time.time() + timeout
    while True:
        v = fn()
        if v or time.time() > end:
            return v
        time.sleep(step)


def server_jar(source, work):
    """Packs the console stand-in (tests/support/FakeServer.java) as work/server.jar."""
    cls = os.path.join(work, "classes")
    subprocess.run(["javac", "-d", cls, os.path.join(source, "tests/support/FakeServer.java")], check=True)
    subprocess.run(["jar", "cfe", os.path.join(work, "server.jar"), "FakeServer", "-C", cls, "."], check=True)

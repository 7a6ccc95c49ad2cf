#!/usr/bin/env python3
"""Load and latency clients for bench/web.sh (loopback only).

  idle PORT N                 hold N kept-alive TLS connections (one request each)
                              until stdin closes; prints "ready N" when all are open
  latency PORT PATH N         time N requests on new connections and N on one
                              kept-alive connection; prints p50/p99 in ms
  logins PORT USER PASS SECS  8 threads log in again and again for SECS seconds
  me PORT USER PASS N         log in once, then time N requests of GET /api/me
"""
import asyncio
import http.client
import json
import ssl
import statistics
import sys
import threading
import time

HOST = "127.0.0.1"


_CTX = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
_CTX.check_hostname = False
_CTX.verify_mode = ssl.CERT_NONE


def ctx():
    return _CTX


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))]


def report(name, times):
    ms = [t * 1000 for t in times]
    print(f"{name} p50={pct(ms, 50):.2f}ms p99={pct(ms, 99):.2f}ms mean={statistics.mean(ms):.2f}ms n={len(ms)}")


async def hold(port, n):
    sem = asyncio.Semaphore(100)
    conns = []
    req = f"GET /api/health HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode()

    async def one():
        async with sem:
            r, w = await asyncio.open_connection(HOST, port, ssl=ctx())
            w.write(req)
            head = await r.readuntil(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":")[1])
            await r.readexactly(length)
            conns.append((r, w))

    await asyncio.gather(*(one() for _ in range(n)))
    print(f"ready {len(conns)}", flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)


def latency(port, path, n):
    fresh = []
    for _ in range(n):
        t = time.perf_counter()
        c = http.client.HTTPSConnection(HOST, port, context=ctx())
        c.request("GET", path)
        c.getresponse().read()
        fresh.append(time.perf_counter() - t)
        c.close()
    report(f"new-connection {path}", fresh)
    c = http.client.HTTPSConnection(HOST, port, context=ctx())
    kept = []
    for _ in range(n):
        t = time.perf_counter()
        c.request("GET", path)
        c.getresponse().read()
        kept.append(time.perf_counter() - t)
    report(f"kept-alive {path}", kept)


def login(c, user, password):
    body = json.dumps({"user": user, "password": password})
    c.request("POST", "/api/login", body, {"Content-Type": "application/json", "X-Requested-With": "panel"})
    r = c.getresponse()
    r.read()
    if r.status != 200:
        raise SystemExit(f"login: status {r.status}")
    return r.getheader("Set-Cookie").split(";")[0]


def logins(port, user, password, secs):
    end = time.time() + secs
    counts = [0] * 8

    def loop(i):
        c = http.client.HTTPSConnection(HOST, port, context=ctx())
        while time.time() < end:
            login(c, user, password)
            counts[i] += 1

    ts = [threading.Thread(target=loop, args=(i,)) for i in range(8)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    print(f"logins {sum(counts)} in {secs}s")


def me(port, user, password, n):
    c = http.client.HTTPSConnection(HOST, port, context=ctx())
    cookie = login(c, user, password)
    times = []
    for _ in range(n):
        t = time.perf_counter()
        c.request("GET", "/api/me", headers={"Cookie": cookie})
        r = c.getresponse()
        r.read()
        times.append(time.perf_counter() - t)
        if r.status != 200:
            raise SystemExit(f"/api/me: status {r.status}")
    report("GET /api/me", times)


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "idle":
        asyncio.run(hold(int(args[0]), int(args[1])))
    elif cmd == "latency":
        latency(int(args[0]), args[1], int(args[2]))
    elif cmd == "logins":
        logins(int(args[0]), args[1], args[2], float(args[3]))
    elif cmd == "me":
        me(int(args[0]), args[1], args[2], int(args[3]))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""A real SMTP server on loopback for the tests (aiosmtpd, Debian's
python3-aiosmtpd): every message it takes is written to OUT/<n>.json with
its envelope and content. With --cert/--key it offers STARTTLS (or speaks
TLS from the first byte with --tls) and demands a login with --user/--password.
(Debian 12's aiosmtpd 1.4.3 on Python 3.11 stalls after STARTTLS; the tests
use --tls.)

usage: smtp_receiver.py --out DIR --port-file FILE [--cert C --key K [--tls]] [--user U --password P]
It writes the port it listens on to FILE once it accepts connections and
runs until it is killed.
"""
import argparse
import asyncio
import json
import os
import ssl

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Keep:
    def __init__(self, out):
        self.out = out
        self.n = 0

    async def handle_DATA(self, server, session, envelope):
        self.n += 1
        rec = {"from": envelope.mail_from, "to": envelope.rcpt_tos,
               "data": envelope.content.decode("utf-8", "replace"),
               "tls": session.ssl is not None, "login": session.authenticated}
        tmp = os.path.join(self.out, "%d.tmp" % self.n)
        with open(tmp, "w") as f:
            json.dump(rec, f)
        os.rename(tmp, os.path.join(self.out, "%d.json" % self.n))
        return "250 OK"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--tls", action="store_true")
    ap.add_argument("--user")
    ap.add_argument("--password")
    a = ap.parse_args()
    ctx = None
    if a.cert:
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(a.cert, a.key)
    kw = {"hostname": "localhost"}
    if a.user:
        def auth(server, session, envelope, mechanism, data):
            ok = (isinstance(data, LoginPassword) and data.login.decode() == a.user
                  and data.password.decode() == a.password)
            return AuthResult(success=ok)
        # with TLS from the first byte the server cannot see it is encrypted
        kw.update(authenticator=auth, auth_require_tls=not a.tls, auth_required=True)
    implicit = ctx if ctx and a.tls else None
    if ctx and not a.tls:
        kw.update(tls_context=ctx, require_starttls=True)
    handler = Keep(a.out)
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    srv = loop.run_until_complete(loop.create_server(lambda: SMTP(handler, **kw), host="127.0.0.1", port=0,
                                                     ssl=implicit))
    port = srv.sockets[0].getsockname()[1]
    tmp = a.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(port))
    os.rename(tmp, a.port_file)
    loop.run_forever()


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""A small SMTP server on loopback for the tests, on the standard library
only (socketserver and ssl): every message it takes is written to
OUT/<n>.json with its envelope and content, and every command it reads is
appended to OUT/log as "<tls|clear> <VERB>", so a test can tell what a client
sent before encryption.

  --cert/--key      offer STARTTLS with this certificate (EHLO advertises it,
                    the accepted connection is upgraded in place, the session
                    starts over); with --tls speak TLS from the first byte
  --user/--password demand a login (AUTH LOGIN or PLAIN, see --auth) before
                    MAIL; with STARTTLS on offer, AUTH is advertised and
                    accepted only after the upgrade
  --starttls MODE   "offer" (default with --cert), "hide": STARTTLS is not
                    advertised and AUTH is offered in clear text, as a server
                    an attacker stands in for would; "deny": STARTTLS is
                    advertised but answered with 454

usage: smtp_receiver.py --out DIR --port-file FILE [--cert C --key K [--tls]]
       [--starttls offer|hide|deny] [--user U --password P [--auth "LOGIN PLAIN"]]
It writes the port it listens on to FILE once it accepts connections and
runs until it is killed.
"""
import argparse
import base64
import binascii
import json
import os
import socketserver
import ssl
import threading

MAX_LINE = 4096
MAX_DATA = 4 << 20

lock = threading.Lock()
count = 0


class Closed(Exception):
    pass


class Session(socketserver.StreamRequestHandler):
    def setup(self):
        self.request.settimeout(30)
        self.tls = False
        if opts.tls:
            self.request = ctx.wrap_socket(self.request, server_side=True)
            self.tls = True
        super().setup()

    def reply(self, text):
        self.wfile.write((text + "\r\n").encode())
        self.wfile.flush()

    def line(self):
        raw = self.rfile.readline(MAX_LINE)
        if not raw:
            raise Closed()
        return raw.decode("utf-8", "replace").rstrip("\r\n")

    def note(self, verb):
        with lock:
            with open(os.path.join(opts.out, "log"), "a") as f:
                f.write("%s %s\n" % ("tls" if self.tls else "clear", verb))

    def offersStarttls(self):
        return ctx is not None and not self.tls and opts.starttls != "hide"

    def offersAuth(self):
        return opts.user and (self.tls or not self.offersStarttls())

    def reset(self):
        self.helo = False
        self.login = False
        self.sender = None
        self.rcpts = []

    def handle(self):
        try:
            self.reset()
            self.reply("220 localhost ESMTP test receiver")
            while self.command():
                pass
        except (Closed, OSError, ssl.SSLError):
            pass

    def command(self):
        cmd = self.line()
        verb, _, arg = cmd.partition(" ")
        verb = verb.upper()
        self.note(verb)
        if verb in ("EHLO", "HELO"):
            self.helo = True
            lines = ["localhost"]
            if verb == "EHLO":
                if self.offersStarttls():
                    lines.append("STARTTLS")
                if self.offersAuth():
                    lines.append("AUTH " + opts.auth)
                lines.append("8BITMIME")
            for i, l in enumerate(lines):
                self.reply("250%s%s" % ("-" if i + 1 < len(lines) else " ", l))
        elif verb == "STARTTLS":
            if not self.offersStarttls():
                self.reply("502 5.5.1 STARTTLS not offered")
            elif opts.starttls == "deny":
                self.reply("454 4.7.0 TLS not available")
            else:
                self.reply("220 2.0.0 Ready to start TLS")
                # nothing the client sent before the upgrade may count after it
                self.request = ctx.wrap_socket(self.request, server_side=True)
                self.rfile = self.request.makefile("rb")
                self.wfile = self.request.makefile("wb")
                self.tls = True
                self.reset()
        elif verb == "AUTH":
            self.auth(arg)
        elif verb == "MAIL":
            if not self.helo:
                self.reply("503 5.5.1 EHLO first")
            elif ctx is not None and not self.tls and opts.starttls == "offer":
                self.reply("530 5.7.0 Must issue a STARTTLS command first")
            elif opts.user and not self.login:
                self.reply("530 5.7.0 Authentication required")
            else:
                self.sender = addr(arg)
                self.rcpts = []
                self.reply("250 2.1.0 OK")
        elif verb == "RCPT":
            if self.sender is None:
                self.reply("503 5.5.1 MAIL first")
            else:
                self.rcpts.append(addr(arg))
                self.reply("250 2.1.5 OK")
        elif verb == "DATA":
            if not self.rcpts:
                self.reply("503 5.5.1 RCPT first")
            else:
                self.reply("354 End data with <CR><LF>.<CR><LF>")
                self.data()
        elif verb == "RSET":
            self.sender, self.rcpts = None, []
            self.reply("250 2.0.0 OK")
        elif verb == "NOOP":
            self.reply("250 2.0.0 OK")
        elif verb == "QUIT":
            self.reply("221 2.0.0 Bye")
            return False
        else:
            self.reply("502 5.5.2 Command not implemented")
        return True

    def auth(self, arg):
        mech, _, initial = arg.partition(" ")
        mech = mech.upper()
        if not self.offersAuth() or mech not in opts.auth.split():
            self.reply("504 5.5.4 Mechanism not offered")
            return
        if self.login:
            self.reply("503 5.5.1 Already authenticated")
            return
        try:
            if mech == "PLAIN":
                if not initial:
                    self.reply("334 ")
                    initial = self.line()
                parts = b64(initial).split(b"\0")
                user, password = (parts[1], parts[2]) if len(parts) == 3 else (b"", None)
            else:
                if not initial:
                    self.reply("334 " + base64.b64encode(b"Username:").decode())
                    initial = self.line()
                user = b64(initial)
                self.reply("334 " + base64.b64encode(b"Password:").decode())
                password = b64(self.line())
        except (binascii.Error, ValueError):
            self.reply("501 5.5.2 Cannot decode")
            return
        if user.decode("utf-8", "replace") == opts.user and password is not None and \
                password.decode("utf-8", "replace") == opts.password:
            self.login = True
            self.reply("235 2.7.0 Authentication successful")
        else:
            self.reply("535 5.7.8 Authentication credentials invalid")

    def data(self):
        global count
        body = bytearray()
        while True:
            raw = self.rfile.readline(MAX_LINE)
            if not raw:
                raise Closed()
            if raw in (b".\r\n", b".\n"):
                break
            if raw.startswith(b"."):
                raw = raw[1:]
            body += raw
            if len(body) > MAX_DATA:
                self.reply("552 5.3.4 Message too big")
                raise Closed()
        with lock:
            count += 1
            n = count
        rec = {"from": self.sender, "to": self.rcpts, "data": body.decode("utf-8", "replace"),
               "tls": self.tls, "login": self.login}
        tmp = os.path.join(opts.out, "%d.tmp" % n)
        with open(tmp, "w") as f:
            json.dump(rec, f)
        os.rename(tmp, os.path.join(opts.out, "%d.json" % n))
        self.sender, self.rcpts = None, []
        self.reply("250 2.0.0 OK queued")


def b64(s):
    return base64.b64decode(s.strip(), validate=True)


def addr(arg):
    # "FROM:<a@b>" or "TO:<a@b> SIZE=…"
    _, _, rest = arg.partition(":")
    rest = rest.strip()
    if rest.startswith("<"):
        return rest[1:rest.find(">")] if ">" in rest else rest[1:]
    return rest.split(" ")[0]


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # a client that gave up (or refused the certificate) is not a fault here


def main():
    global opts, ctx
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--tls", action="store_true")
    ap.add_argument("--starttls", choices=["offer", "hide", "deny"], default="offer")
    ap.add_argument("--user")
    ap.add_argument("--password")
    ap.add_argument("--auth", default="LOGIN PLAIN")
    opts = ap.parse_args()
    ctx = None
    if opts.cert:
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(opts.cert, opts.key)
    srv = Server(("127.0.0.1", 0), Session)
    port = srv.server_address[1]
    tmp = opts.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(port))
    os.rename(tmp, opts.port_file)
    srv.serve_forever()


opts = None
ctx = None

if __name__ == "__main__":
    main()

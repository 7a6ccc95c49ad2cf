#!/usr/bin/env python3
"""Sends one request to the agent's socket and prints the reply line.

usage: agentcall.py ACTION [PARAMS_JSON] [SOCKET]
"""
import json
import socket
import sys


def main():
    action = sys.argv[1]
    params = sys.argv[2] if len(sys.argv) > 2 else ""
    path = sys.argv[3] if len(sys.argv) > 3 else "/run/redazedivu/agent.sock"
    req = {"action": action}
    if params:
        req["params"] = json.loads(params)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    s.sendall((json.dumps(req) + "\n").encode())
    data = b""
    while not data.endswith(b"\n"):
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    sys.stdout.write(data.decode())


if __name__ == "__main__":
    main()

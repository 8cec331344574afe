#!/usr/bin/env python3
"""An RTMPT gateway for tests: takes RTMP tunnelled over HTTP (the open,
send, idle and close requests a tunnelling client makes) and carries the
bytes to an RTMP server over TCP, one TCP connection per tunnel session.

Usage: rtmpt_gateway.py --port PORT --target-port RTMP_PORT
(both on 127.0.0.1). Prints READY once it listens; ends on SIGTERM.
"""
import argparse
import http.server
import itertools
import select
import socket
import threading

parser = argparse.ArgumentParser()
parser.add_argument("--port", type=int, required=True)
parser.add_argument("--target-port", type=int, required=True)
args = parser.parse_args()
LISTEN_PORT, RTMP_HOST, RTMP_PORT = args.port, "127.0.0.1", args.target_port
# What one answer carries at most; the client asks again at once when an
# answer was full.
MAX_ANSWER = 256 * 1024

sessions = {}
sessions_lock = threading.Lock()
ids = itertools.count(1)


def pending(conn):
    """What the RTMP server has sent so far (None when it closed)."""
    data = b""
    while len(data) < MAX_ANSWER:
        ready, _, _ = select.select([conn], [], [], 0.02 if not data else 0)
        if not ready:
            break
        chunk = conn.recv(MAX_ANSWER - len(data))
        if not chunk:
            return data if data else None
        data += chunk
    return data


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, body, status=200):
        self.send_response(status)
        self.send_header("Content-Type", "application/x-fcs")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        parts = self.path.strip("/").split("/")
        if parts[0] == "fcs":
            self.answer(b"")
            return
        if parts[0] == "open":
            try:
                conn = socket.create_connection((RTMP_HOST, RTMP_PORT), timeout=5)
            except OSError:
                self.answer(b"", 503)
                return
            sid = str(next(ids))
            with sessions_lock:
                sessions[sid] = conn
            self.answer(sid.encode() + b"\n")
            return
        with sessions_lock:
            conn = sessions.get(parts[1]) if len(parts) > 1 else None
        if conn is None:
            self.answer(b"", 404)
            return
        if parts[0] == "close":
            with sessions_lock:
                sessions.pop(parts[1], None)
            conn.close()
            self.answer(b"\x00")
            return
        try:
            if parts[0] == "send":
                conn.sendall(body)
            data = pending(conn)
        except OSError:
            data = None
        if data is None:
            with sessions_lock:
                sessions.pop(parts[1], None)
            conn.close()
            self.answer(b"", 404)
            return
        # The first byte is the polling interval the client should keep.
        self.answer(b"\x01" + data)


server = http.server.ThreadingHTTPServer(("127.0.0.1", LISTEN_PORT), Handler)
server.daemon_threads = True
print("READY", flush=True)
server.serve_forever()

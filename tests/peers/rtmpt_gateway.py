#!/usr/bin/env python3
"""An RTMPT gateway for tests: takes RTMP tunnelled over HTTP (the open,
send, idle and close requests a tunnelling client makes) and carries the
bytes to an RTMP server over TCP, one TCP connection per tunnel session.

Usage: rtmpt_gateway.py --port PORT --target-port RTMP_PORT
(both on 127.0.0.1) [--cookies N] [--close-after-answer]. Prints READY
once it listens; ends on SIGTERM.

--cookies N           every answer sets N new cookies (a client that keeps
                      them grows without bound); prints "ANSWERS n" every
                      100 answers
--close-after-answer  closes the HTTP connection after every answer without
                      saying so; prints "CONNECTION" for each connection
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
parser.add_argument("--cookies", type=int, default=0)
parser.add_argument("--close-after-answer", action="store_true")
args = parser.parse_args()
LISTEN_PORT, RTMP_HOST, RTMP_PORT = args.port, "127.0.0.1", args.target_port
# What one answer carries at most; the client asks again at once when an
# answer was full.
MAX_ANSWER = 256 * 1024

sessions = {}
sessions_lock = threading.Lock()
ids = itertools.count(1)
answers = itertools.count(1)
cookie_ids = itertools.count(1)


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

    def setup(self):
        super().setup()
        if args.close_after_answer:
            print("CONNECTION", flush=True)

    def answer(self, body, status=200):
        self.send_response(status)
        self.send_header("Content-Type", "application/x-fcs")
        self.send_header("Content-Length", str(len(body)))
        for _ in range(args.cookies):
            self.send_header("Set-Cookie", "vx%d=%s; Path=/" % (next(cookie_ids), "c" * 40))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()
        if args.cookies:
            n = next(answers)
            if n % 100 == 0:
                print("ANSWERS %d" % n, flush=True)
        if args.close_after_answer:
            self.close_connection = True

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

#!/usr/bin/python3
"""An HTTP server that only redirects, for voxtrel's end-to-end tests of
redirects in front of a Motion-JPEG camera or an RTSP-over-HTTP tunnel.

  http_redirect_server.py --port P --location URL [--status 302] [--hops N]
      [--cert CERT --key KEY]

With --hops N (N > 1) a request takes N redirects to reach --location: the
first path asked is sent to /hop/1, /hop/K to /hop/K+1 on this server (a
relative Location) while K+1 < N, and the last one to --location. Without
(or with N = 1) every request is sent to --location at once. With --cert and
--key it speaks TLS.

Prints "READY" once it listens, and one line per request: "GET PATH".
"""
import argparse
import socketserver
import ssl
import sys

ap = argparse.ArgumentParser()
ap.add_argument("--port", type=int, required=True)
ap.add_argument("--address", default="127.0.0.1")
ap.add_argument("--location", required=True)
ap.add_argument("--status", type=int, default=302)
ap.add_argument("--hops", type=int, default=0)
ap.add_argument("--cert")
ap.add_argument("--key")
args = ap.parse_args()

REASONS = {301: "Moved Permanently", 302: "Found", 303: "See Other", 307: "Temporary Redirect",
           308: "Permanent Redirect"}


def say(line):
    print(line, flush=True)


class Handler(socketserver.StreamRequestHandler):
    timeout = 10

    def handle(self):
        try:
            line = self.rfile.readline(4096).decode("latin-1").strip()
            # The head is read to its end, bounded.
            for _ in range(100):
                h = self.rfile.readline(4096)
                if h in (b"\r\n", b"\n", b""):
                    break
        except (OSError, ssl.SSLError):
            return
        parts = line.split(" ")
        if len(parts) < 2:
            return
        path = parts[1]
        say("%s %s" % (parts[0], path))
        target = args.location
        if path.startswith("/hop/"):
            try:
                k = int(path[5:].split("?")[0])
            except ValueError:
                k = args.hops
            if k + 1 < args.hops:
                target = str(k + 1)  # relative to /hop/
        elif args.hops > 1:
            target = "/hop/1"
        reason = REASONS.get(args.status, "Redirect")
        body = b"moved\r\n"
        head = ("HTTP/1.1 %d %s\r\nLocation: %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                % (args.status, reason, target, len(body)))
        try:
            self.wfile.write(head.encode("latin-1") + body)
        except (OSError, ssl.SSLError):
            pass


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    allow_reuse_address = True
    daemon_threads = True


server = Server((args.address, args.port), Handler)
if args.cert:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
say("READY")
try:
    server.serve_forever()
except KeyboardInterrupt:
    sys.exit(0)

#!/usr/bin/python3
"""A Motion-JPEG camera over HTTP(S) for voxtrel's end-to-end tests and
benchmarks: every GET is answered with a multipart/x-mixed-replace stream of
the JPEG files of a directory, in name order and looped, at a fixed rate.

  mjpeg_http_server.py --frames DIR [--port 0] [--fps 25] [--no-length]
      [--boundary NAME] [--dashes N] [--auth none|basic|digest]
      [--user U --password P] [--cert CERT --key KEY] [--sent FILE]
      [--content-type TYPE|none] [--bare] [--first-length-delta D [--wrong-part K]]
      [--burst N --burst-period SECONDS]

--boundary is the boundary as named in the Content-Type; the delimiter lines
carry --dashes dashes in front of it (2 by default). --no-length leaves out
the parts' Content-Length. With --cert and --key it speaks TLS. --sent
appends "CONNECTION SEQUENCE CRC SIZE" for every part sent whole, where CRC is
the CRC-32 of the picture's entropy-coded data (behind its SOS header, up to
EOI), which survives RTP/JPEG unchanged.

As cameras that get it wrong do: --content-type labels the answer with TYPE
instead of multipart/x-mixed-replace ("none": no Content-Type at all);
--bare sends the pictures one after the other without multipart framing;
--first-length-delta states the first part of every connection (or its
part K, counted from 0, with --wrong-part) D bytes longer (or shorter, when
negative) than it is; that part is not written to --sent, as it is no good
picture. --burst sends N pictures at once every
--burst-period seconds instead of one every 1/fps.

Prints "READY PORT" once it listens, and one line per request: "GET PATH
auth=ok|challenge|refused|none".
"""
import argparse
import base64
import hashlib
import os
import re
import secrets
import socket
import socketserver
import ssl
import sys
import threading
import time
import zlib

ap = argparse.ArgumentParser()
ap.add_argument("--frames", required=True)
ap.add_argument("--port", type=int, default=0)
ap.add_argument("--address", default="127.0.0.1")
ap.add_argument("--fps", type=float, default=25.0)
ap.add_argument("--no-length", action="store_true")
ap.add_argument("--boundary", default="frame")
ap.add_argument("--dashes", type=int, default=2)
ap.add_argument("--auth", choices=["none", "basic", "digest"], default="none")
ap.add_argument("--user", default="user")
ap.add_argument("--password", default="secret")
ap.add_argument("--cert")
ap.add_argument("--key")
ap.add_argument("--sent")
ap.add_argument("--content-type")
ap.add_argument("--bare", action="store_true")
ap.add_argument("--first-length-delta", type=int, default=0)
ap.add_argument("--wrong-part", type=int, default=0)
ap.add_argument("--burst", type=int, default=0)
ap.add_argument("--burst-period", type=float, default=0.25)
args = ap.parse_args()

REALM = "camera"
FRAMES = [open(os.path.join(args.frames, n), "rb").read()
          for n in sorted(os.listdir(args.frames)) if n.endswith(".jpg")]
if not FRAMES:
    sys.exit("no .jpg files in " + args.frames)
sent_lock = threading.Lock()
connections = iter(range(1, 1 << 30))


def say(line):
    print(line, flush=True)


def scan_crc(jpeg):
    """CRC-32 of the entropy-coded data: behind the SOS segment, before EOI."""
    at = 2
    while at + 4 <= len(jpeg):
        if jpeg[at] != 0xFF:
            break
        marker = jpeg[at + 1]
        length = (jpeg[at + 2] << 8) | jpeg[at + 3]
        if marker == 0xDA:
            end = len(jpeg) - 2 if jpeg.endswith(b"\xff\xd9") else len(jpeg)
            return zlib.crc32(jpeg[at + 2 + length:end])
        at += 2 + length
    return zlib.crc32(jpeg)


CRCS = [scan_crc(f) for f in FRAMES]


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def digest_params(value):
    return dict((m.group(1), m.group(2) if m.group(2) is not None else m.group(3))
                for m in re.finditer(r'(\w+)=(?:"([^"]*)"|([^,\s]*))', value))


class Handler(socketserver.StreamRequestHandler):
    nonce = secrets.token_hex(16)

    def read_head(self):
        lines = []
        while True:
            line = self.rfile.readline(8192)
            if not line:
                return None
            line = line.decode("latin-1").rstrip("\r\n")
            if not line:
                return lines
            lines.append(line)

    def authorized(self, method, headers):
        """"ok", "none" (no credentials) or "refused"."""
        if args.auth == "none":
            return "ok"
        value = headers.get("authorization")
        if not value:
            return "none"
        if args.auth == "basic":
            expected = base64.b64encode(("%s:%s" % (args.user, args.password)).encode()).decode()
            return "ok" if value.strip() == "Basic " + expected else "refused"
        if not value.startswith("Digest "):
            return "refused"
        p = digest_params(value[7:])
        ha1 = md5("%s:%s:%s" % (args.user, REALM, args.password))
        ha2 = md5("%s:%s" % (method, p.get("uri", "")))
        if p.get("qop"):
            want = md5(":".join([ha1, p.get("nonce", ""), p.get("nc", ""), p.get("cnonce", ""), p["qop"], ha2]))
        else:
            want = md5("%s:%s:%s" % (ha1, p.get("nonce", ""), ha2))
        ok = p.get("username") == args.user and p.get("nonce") == self.nonce and p.get("response") == want
        return "ok" if ok else "refused"

    def challenge(self):
        if args.auth == "basic":
            www = 'Basic realm="%s"' % REALM
        else:
            www = 'Digest realm="%s", nonce="%s", qop="auth", algorithm=MD5' % (REALM, self.nonce)
        body = b"unauthorized\r\n"
        self.wfile.write(("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: %s\r\nContent-Type: text/plain\r\n"
                          "Content-Length: %d\r\n\r\n" % (www, len(body))).encode() + body)

    def handle(self):
        head = self.read_head()
        if not head:
            return
        method, path = (head[0].split(" ") + ["", ""])[:2]
        headers = {}
        for line in head[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        verdict = self.authorized(method, headers)
        say("GET %s auth=%s" % (path, {"ok": "ok", "none": "challenge", "refused": "refused"}[verdict]
                                if args.auth != "none" else "none"))
        if verdict != "ok":
            self.challenge()
            return
        self.stream()

    def stream(self):
        conn = next(connections)
        if args.content_type is None:
            ctype = "Content-Type: multipart/x-mixed-replace; boundary=%s\r\n" % args.boundary
        elif args.content_type == "none":
            ctype = ""
        else:
            ctype = "Content-Type: %s\r\n" % args.content_type
        self.wfile.write(("HTTP/1.1 200 OK\r\n%sCache-Control: no-cache\r\nConnection: close\r\n\r\n"
                          % ctype).encode())
        delimiter = "-" * args.dashes + args.boundary.lstrip("-")
        if args.burst > 0:
            period = args.burst_period
            per_wake = args.burst
        else:
            period = 1.0 / args.fps
            per_wake = 1
        due = time.monotonic()
        seq = 0
        while True:
            for _ in range(per_wake):
                frame = FRAMES[seq % len(FRAMES)]
                good = not (seq == args.wrong_part and args.first_length_delta)
                if args.bare:
                    data = frame
                else:
                    part = "%s\r\nContent-Type: image/jpeg\r\n" % delimiter
                    if not args.no_length:
                        stated = len(frame) + (0 if good else args.first_length_delta)
                        part += "Content-Length: %d\r\n" % stated
                    data = part.encode() + b"\r\n" + frame + b"\r\n"
                try:
                    self.wfile.write(data)
                    self.wfile.flush()
                except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
                    return
                if args.sent and good:
                    with sent_lock, open(args.sent, "a") as log:
                        log.write("%d %d %d %d\n" % (conn, seq, CRCS[seq % len(FRAMES)], len(frame)))
                seq += 1
            due += period
            time.sleep(max(0.0, due - time.monotonic()))


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def get_request(self):
        sock, addr = super().get_request()
        if args.cert:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(args.cert, args.key)
            sock.settimeout(5)
            try:
                sock = ctx.wrap_socket(sock, server_side=True)
            except (ssl.SSLError, OSError) as e:
                say("TLS refused: %s" % e)
                sock.close()
                raise OSError("handshake failed")
            sock.settimeout(None)
        return sock, addr


server = Server((args.address, args.port), Handler)
say("READY %d" % server.server_address[1])
try:
    server.serve_forever()
except KeyboardInterrupt:
    pass

#!/usr/bin/python3
"""A scripted RTSP camera for voxtrel's end-to-end tests of long
descriptions: it serves one H.264 stream for playing over interleaved TCP
(OPTIONS, DESCRIBE, SETUP, PLAY, GET_PARAMETER, TEARDOWN) from an Annex B
clip, played in a loop at 25 pictures a second, and writes --lines extra
attribute lines of --line-bytes bytes each into its description, as a
camera with many vendor attributes does.

  rtsp_long_sdp_camera.py --port P --clip FILE.h264 [--lines N] [--line-bytes B]

Prints "READY <sdp bytes> <sdp lines>" once it listens, "connect" for each
client connection, "describe" for each DESCRIBE and "play" for each PLAY.
"""
import argparse
import base64
import random
import socket
import struct
import sys
import threading
import time

ap = argparse.ArgumentParser()
ap.add_argument("--port", type=int, required=True)
ap.add_argument("--clip", required=True)
ap.add_argument("--lines", type=int, default=0, help="attribute lines added to the description")
ap.add_argument("--line-bytes", type=int, default=40, help="value bytes of each added line; 0: lines of 3 bytes (a=z)")
args = ap.parse_args()

FPS = 25
MAX_PAYLOAD = 1400


def say(*words):
    print(*words, flush=True)


def split_units(data):
    units = []
    i = data.find(b"\x00\x00\x01")
    while i >= 0:
        start = i + 3
        j = data.find(b"\x00\x00\x01", start)
        end = len(data) if j < 0 else j
        unit = data[start:end].rstrip(b"\x00")
        if unit:
            units.append(unit)
        i = j
    return units


with open(args.clip, "rb") as f:
    UNITS = split_units(f.read())
SPS = next(u for u in UNITS if u[0] & 0x1F == 7)
PPS = next(u for u in UNITS if u[0] & 0x1F == 8)
# One picture per slice: the clip is made with one slice per picture.
PICTURES = []
pending = []
for u in UNITS:
    pending.append(u)
    if 1 <= u[0] & 0x1F <= 5:
        PICTURES.append(pending)
        pending = []


def description():
    """The stream's SDP with --lines attribute lines added: half at the
    session level, half after the medium's own lines (which come first, as
    a camera writes them)."""
    if args.line_bytes > 0:
        pad = ["a=x-vendor-%d:%s" % (i, "z" * args.line_bytes) for i in range(args.lines)]
    else:  # the shortest line there is
        pad = ["a=z"] * args.lines
    head = pad[:len(pad) // 2]
    tail = pad[len(pad) // 2:]
    lines = ["v=0", "o=- 1 1 IN IP4 127.0.0.1", "s=camera", "c=IN IP4 0.0.0.0", "t=0 0"] + head + [
        "m=video 0 RTP/AVP 96", "a=rtpmap:96 H264/90000",
        "a=fmtp:96 packetization-mode=1;profile-level-id=%s;sprop-parameter-sets=%s,%s"
        % (SPS[1:4].hex(), base64.b64encode(SPS).decode(), base64.b64encode(PPS).decode()),
        "a=control:trackID=0"] + tail
    return "".join(line + "\r\n" for line in lines)


SDP = description()


class Connection:
    def __init__(self, sock):
        self.sock = sock
        self.lock = threading.Lock()
        self.playing = threading.Event()
        self.closed = False

    def send(self, data):
        with self.lock:
            try:
                self.sock.sendall(data)
            except OSError:
                self.closed = True

    def answer(self, cseq, extra="", body=""):
        head = "RTSP/1.0 200 OK\r\nCSeq: %s\r\n%s" % (cseq, extra)
        if body:
            head += "Content-Type: application/sdp\r\nContent-Length: %d\r\n" % len(body)
        self.send((head + "\r\n" + body).encode())

    def serve(self):
        buf = b""
        while not self.closed:
            try:
                data = self.sock.recv(65536)
            except OSError:
                break
            if not data:
                break
            buf += data
            while True:
                if buf[:1] == b"$":  # the client's RTCP
                    if len(buf) < 4:
                        break
                    n = struct.unpack(">H", buf[2:4])[0]
                    if len(buf) < 4 + n:
                        break
                    buf = buf[4 + n:]
                    continue
                end = buf.find(b"\r\n\r\n")
                if end < 0:
                    break
                head, buf = buf[:end].decode(errors="replace"), buf[end + 4:]
                self.request(head)
        self.closed = True
        self.sock.close()

    def request(self, head):
        lines = head.split("\r\n")
        method = lines[0].split(" ")[0]
        cseq = "0"
        for line in lines[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "cseq":
                cseq = value.strip()
        if method == "OPTIONS":
            self.answer(cseq, "Public: OPTIONS, DESCRIBE, SETUP, PLAY, GET_PARAMETER, TEARDOWN\r\n")
        elif method == "DESCRIBE":
            say("describe")
            self.answer(cseq, "Content-Base: rtsp://127.0.0.1:%d/cam/\r\n" % args.port, SDP)
        elif method == "SETUP":
            self.answer(cseq, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nSession: 4711;timeout=60\r\n")
        elif method == "PLAY":
            self.answer(cseq, "Session: 4711\r\n")
            say("play")
            threading.Thread(target=self.stream, daemon=True).start()
        elif method == "TEARDOWN":
            self.answer(cseq, "Session: 4711\r\n")
            self.closed = True
        else:
            self.answer(cseq, "Session: 4711\r\n")

    def rtp(self, marker, seq, ts, ssrc, payload, channel=0):
        packet = struct.pack(">BBHII", 0x80, (0x80 if marker else 0) | 96, seq & 0xFFFF, ts & 0xFFFFFFFF, ssrc)
        packet += payload
        return b"$" + bytes([channel]) + struct.pack(">H", len(packet)) + packet

    def picture(self, units, seq, ts):
        out = b""
        for k, u in enumerate(units):
            last = k == len(units) - 1
            if len(u) <= MAX_PAYLOAD:
                out += self.rtp(last, seq, ts, 0x1234, u)
                seq += 1
                continue
            indicator = bytes([(u[0] & 0x60) | 28])
            body = u[1:]
            pos = 0
            while pos < len(body):
                piece = body[pos:pos + MAX_PAYLOAD]
                flags = (0x80 if pos == 0 else 0) | (0x40 if pos + len(piece) >= len(body) else 0)
                fu = indicator + bytes([flags | (u[0] & 0x1F)])
                pos += len(piece)
                out += self.rtp(last and pos >= len(body), seq, ts, 0x1234, fu + piece)
                seq += 1
        return out, seq

    def stream(self):
        seq = random.randrange(65536)
        ts = random.randrange(1 << 32)
        began = time.monotonic()
        n = 0
        while not self.closed:
            data, seq = self.picture(PICTURES[n % len(PICTURES)], seq, ts)
            self.send(data)
            n += 1
            ts += 90000 // FPS
            delay = began + n / FPS - time.monotonic()
            if delay > 0:
                time.sleep(delay)


listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", args.port))
listener.listen(8)
say("READY", len(SDP), SDP.count("\r\n"))
while True:
    client, _ = listener.accept()
    say("connect")
    threading.Thread(target=Connection(client).serve, daemon=True).start()

#!/usr/bin/python3
"""A scripted RTSP camera for voxtrel's log flood tests: it serves one H.264
stream for playing over interleaved TCP (OPTIONS, DESCRIBE, SETUP, PLAY,
GET_PARAMETER, TEARDOWN) from an Annex B clip, played in a loop at 25
pictures a second, and for the first --seconds after each PLAY mixes in
what a broken or hostile camera sends: RTP packets with random sequence
numbers and SSRCs, interleaved frames on channels that were never set up,
and bytes that are no frame at all.

  rtsp_flood_server.py --port P --clip FILE.h264 [--seconds S] [--per-tick N]

Prints "READY" once it listens, "connect" for each client connection,
"play" for each PLAY and "flood over" when a flood has ended.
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
ap.add_argument("--seconds", type=float, default=5.0)
ap.add_argument("--per-tick", type=int, default=60, help="bad items sent with every picture")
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

SDP = ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=flood\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
       "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
       "a=fmtp:96 packetization-mode=1;profile-level-id=%s;sprop-parameter-sets=%s,%s\r\n"
       "a=control:trackID=0\r\n" % (SPS[1:4].hex(), base64.b64encode(SPS).decode(),
                                     base64.b64encode(PPS).decode()))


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

    def garbage(self):
        kind = random.randrange(4)
        if kind == 0:  # sequence numbers all over the place
            return self.rtp(random.random() < 0.5, random.randrange(65536), random.randrange(1 << 32), 0x1234,
                            bytes([0x41]) + random.randbytes(random.randrange(1, 40)))
        if kind == 1:  # another SSRC every time
            return self.rtp(False, random.randrange(65536), random.randrange(1 << 32), random.randrange(1, 1 << 32),
                            bytes([0x41]) + random.randbytes(8))
        if kind == 2:  # a channel never set up
            return self.rtp(False, random.randrange(65536), 0, 0x1234, random.randbytes(12),
                            channel=random.randrange(2, 200))
        # No frame at all: a byte that is neither '$' nor the start of an answer.
        return bytes([random.choice(b"\x01\x17\x42\x7f\x99\xfe")]) + random.randbytes(3)

    def stream(self):
        seq = random.randrange(65536)
        ts = random.randrange(1 << 32)
        began = time.monotonic()
        told = False
        n = 0
        while not self.closed:
            flooding = time.monotonic() - began < args.seconds
            if not flooding and not told:
                say("flood over")
                told = True
            data, seq = self.picture(PICTURES[n % len(PICTURES)], seq, ts)
            if flooding:
                for _ in range(args.per_tick):
                    data += self.garbage()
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
say("READY")
while True:
    client, _ = listener.accept()
    say("connect")
    threading.Thread(target=Connection(client).serve, daemon=True).start()

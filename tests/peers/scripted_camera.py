"""What the scripted RTSP cameras of tests/peers share: one H.264 stream
from an Annex B clip, answered over interleaved TCP (OPTIONS, DESCRIBE,
SETUP, PLAY, GET_PARAMETER, TEARDOWN) and played in a loop at 25 pictures a
second. A camera script makes its description, and may mix what it likes
into the stream by giving a Connection subclass.

Imported by the scripts beside it: Python puts a script's own folder first
on its path, so this is found wherever the tests start them from.
"""
import base64
import random
import socket
import struct
import threading
import time

FPS = 25
MAX_PAYLOAD = 1400
SSRC = 0x1234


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


class Clip:
    """The clip's parameter sets and its pictures, each the list of units up
    to and with its slice (the clip is made with one slice per picture)."""

    def __init__(self, path):
        with open(path, "rb") as f:
            units = split_units(f.read())
        self.sps = next(u for u in units if u[0] & 0x1F == 7)
        self.pps = next(u for u in units if u[0] & 0x1F == 8)
        self.pictures = []
        pending = []
        for u in units:
            pending.append(u)
            if 1 <= u[0] & 0x1F <= 5:
                self.pictures.append(pending)
                pending = []

    def fmtp(self):
        """The description's format line for payload type 96."""
        return "a=fmtp:96 packetization-mode=1;profile-level-id=%s;sprop-parameter-sets=%s,%s" % (
            self.sps[1:4].hex(), base64.b64encode(self.sps).decode(), base64.b64encode(self.pps).decode())


def rtp(marker, seq, ts, ssrc, payload, channel=0):
    """One RTP packet of payload type 96 as an interleaved frame."""
    packet = struct.pack(">BBHII", 0x80, (0x80 if marker else 0) | 96, seq & 0xFFFF, ts & 0xFFFFFFFF, ssrc)
    packet += payload
    return b"$" + bytes([channel]) + struct.pack(">H", len(packet)) + packet


def picture(units, seq, ts):
    """The interleaved frames of one picture (single units, or FU-A pieces
    for the large ones) and the next sequence number."""
    out = b""
    for k, u in enumerate(units):
        last = k == len(units) - 1
        if len(u) <= MAX_PAYLOAD:
            out += rtp(last, seq, ts, SSRC, u)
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
            out += rtp(last and pos >= len(body), seq, ts, SSRC, fu + piece)
            seq += 1
    return out, seq


class Connection:
    """One client's connection: its requests answered, and once it plays,
    the clip's pictures on channel 0 until it leaves. Subclasses add to
    each picture's bytes (extra) and hear of each DESCRIBE (described)."""

    def __init__(self, sock, port, sdp, clip):
        self.sock = sock
        self.port = port
        self.sdp = sdp
        self.clip = clip
        self.lock = threading.Lock()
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
            self.described()
            self.answer(cseq, "Content-Base: rtsp://127.0.0.1:%d/cam/\r\n" % self.port, self.sdp)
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

    def described(self):
        pass

    def extra(self, since_play):
        """Bytes sent after the picture of this tick, since_play seconds
        after the stream began."""
        return b""

    def stream(self):
        seq = random.randrange(65536)
        ts = random.randrange(1 << 32)
        began = time.monotonic()
        n = 0
        while not self.closed:
            since_play = time.monotonic() - began
            data, seq = picture(self.clip.pictures[n % len(self.clip.pictures)], seq, ts)
            data += self.extra(since_play)
            self.send(data)
            n += 1
            ts += 90000 // FPS
            delay = began + n / FPS - time.monotonic()
            if delay > 0:
                time.sleep(delay)


def serve_forever(port, connection, *ready):
    """Listens on 127.0.0.1:port, says "READY" (and `ready`), and serves
    each client with connection(sock) on a thread of its own."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(8)
    say("READY", *ready)
    while True:
        client, _ = listener.accept()
        say("connect")
        threading.Thread(target=connection(client).serve, daemon=True).start()

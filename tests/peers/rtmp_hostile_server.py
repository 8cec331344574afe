#!/usr/bin/python3
"""An RTMP server that does not play along, for voxtrel's tests of its RTMP
client. Each connection gets the behaviour of --mode:

  junk          random bytes right after the accept (10 MB, as fast as they go)
  chunks        a valid handshake, then random chunks (10 MB)
  midclose      plays properly up to a started stream, sends the first chunk
                of a multi-chunk video message and closes
  connectclose  answers connect, then closes
  slow16        plays up to a started stream, then announces a 16 MiB
                message and sends it slowly, never all of it
  streams       plays up to a started stream, then opens hundreds of chunk
                streams, each with 2 MiB of a 16 MiB message under way
  noplay        answers connect and createStream, never play

Prints READY once listening, and ACCEPT for every connection.
"""

import argparse
import os
import socket
import struct
import sys
import threading
import time


def say(line):
    print(line, flush=True)


def amf_str(s):
    b = s.encode()
    return b"\x02" + struct.pack(">H", len(b)) + b


def amf_num(n):
    return b"\x00" + struct.pack(">d", n)


def amf_obj(items):
    out = b"\x03"
    for k, v in items:
        kb = k.encode()
        out += struct.pack(">H", len(kb)) + kb + v
    return out + b"\x00\x00\x09"


CHUNK = 4096


def message(cs, typ, sid, body, ts=0, chunk=CHUNK):
    out = bytes([cs]) + struct.pack(">I", ts)[1:] + struct.pack(">I", len(body))[1:] + bytes([typ]) + struct.pack("<I", sid)
    for i in range(0, max(len(body), 1), chunk):
        if i:
            out += bytes([0xC0 | cs])
        out += body[i:i + chunk]
    return out


class Conn:
    """Reads the client's chunks (chunk size 128 until it says otherwise)."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.chunk = 128
        self.streams = {}

    def need(self, n):
        while len(self.buf) < n:
            data = self.sock.recv(65536)
            if not data:
                raise ConnectionError("closed")
            self.buf += data
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def handshake(self):
        self.need(1537)
        s1 = os.urandom(1536)
        self.sock.sendall(b"\x03" + bytes(8) + s1[8:] + bytes(1536))
        self.need(1536)

    def read_message(self):
        while True:
            b0 = self.need(1)[0]
            fmt, cs = b0 >> 6, b0 & 0x3F
            if cs == 0:
                cs = 64 + self.need(1)[0]
            elif cs == 1:
                x = self.need(2)
                cs = 64 + x[0] + 256 * x[1]
            st = self.streams.setdefault(cs, {"len": 0, "type": 0, "body": b""})
            h = self.need([11, 7, 3, 0][fmt])
            if fmt <= 1:
                st["len"] = int.from_bytes(h[3:6], "big")
                st["type"] = h[6]
            if fmt <= 2 and int.from_bytes(h[0:3], "big") == 0xFFFFFF:
                self.need(4)
            n = min(self.chunk, st["len"] - len(st["body"]))
            st["body"] += self.need(n)
            if len(st["body"]) == st["len"]:
                body, st["body"] = st["body"], b""
                if st["type"] == 1:
                    self.chunk = struct.unpack(">I", body[:4])[0]
                    continue
                return st["type"], body

    def command(self):
        """The next command's name and transaction."""
        while True:
            typ, body = self.read_message()
            if typ == 20:
                n = struct.unpack(">H", body[1:3])[0]
                name = body[3:3 + n].decode(errors="replace")
                txn = struct.unpack(">d", body[3 + n + 1:3 + n + 9])[0]
                return name, txn

    def send(self, data):
        self.sock.sendall(data)

    def result(self, txn, extra=b"\x05"):
        self.send(message(3, 20, 0, amf_str("_result") + amf_num(txn) + extra))

    def until(self, wanted):
        while True:
            name, txn = self.command()
            if name == wanted:
                return txn

    def up_to_connect(self):
        self.handshake()
        self.send(message(2, 1, 0, struct.pack(">I", CHUNK), chunk=128))
        txn = self.until("connect")
        self.result(txn, amf_obj([("fmsVer", amf_str("FMS/3,0,1,123"))])
                    + amf_obj([("code", amf_str("NetConnection.Connect.Success"))]))

    def up_to_playing(self):
        self.up_to_connect()
        txn = self.until("createStream")
        self.result(txn, b"\x05" + amf_num(1))
        self.until("play")
        self.send(message(5, 20, 1, amf_str("onStatus") + amf_num(0) + b"\x05"
                          + amf_obj([("level", amf_str("status")), ("code", amf_str("NetStream.Play.Start"))])))


def random_chunks(total):
    """Chunks with random headers and bodies, in pieces of about 64 KiB."""
    sent = 0
    while sent < total:
        piece = bytearray(os.urandom(65536))
        # Many chunk starts with small message lengths, so the reader sees
        # headers of every form rather than one long payload.
        for i in range(0, len(piece), 97):
            piece[i] = piece[i] & 0xC7
        yield bytes(piece)
        sent += len(piece)


def serve(sock, mode):
    c = Conn(sock)
    try:
        if mode == "junk":
            for _ in range(160):
                c.send(os.urandom(65536))
        elif mode == "chunks":
            c.handshake()
            for piece in random_chunks(10 << 20):
                c.send(piece)
        elif mode == "midclose":
            c.up_to_playing()
            body = bytes([0x17, 1, 0, 0, 0]) + os.urandom(3 * CHUNK)
            c.send(message(6, 9, 1, body)[:12 + CHUNK + 1 + 100])
        elif mode == "connectclose":
            c.up_to_connect()
        elif mode == "slow16":
            c.up_to_playing()
            size = (16 << 20) - 1  # the longest length a header can carry
            c.send(bytes([6]) + bytes(3) + struct.pack(">I", size)[1:] + b"\x09" + struct.pack("<I", 1))
            sent = 0
            # All but the last byte, in chunks of the announced size, about
            # 640 KiB a second.
            while sent < size - 1:
                piece = b""
                for _ in range(16):
                    n = min(CHUNK, size - 1 - sent)
                    if n <= 0:
                        break
                    piece += (bytes([0xC6]) if sent else b"") + bytes(n)
                    sent += n
                c.send(piece)
                time.sleep(0.1)
            time.sleep(60)
        elif mode == "streams":
            c.up_to_playing()
            # Each stream announces the longest message and sends 2 MiB of
            # it: eight of them hold 16 MiB in the client, if it keeps them.
            for cs in range(3, 300):
                hdr = bytes([0, cs - 64]) if cs >= 64 else bytes([cs])
                cont = bytes([0xC0, cs - 64]) if cs >= 64 else bytes([0xC0 | cs])
                first = hdr + bytes(3) + b"\xff\xff\xff" + b"\x09" + struct.pack("<I", 1) + bytes(CHUNK)
                c.send(first + (cont + bytes(CHUNK)) * (((2 << 20) // CHUNK) - 1))
            time.sleep(60)
        elif mode == "noplay":
            c.up_to_connect()
            txn = c.until("createStream")
            c.result(txn, b"\x05" + amf_num(1))
            c.until("play")
            while sock.recv(65536):
                pass
    except (ConnectionError, OSError):
        pass
    finally:
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        sock.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--mode", required=True)
    args = p.parse_args()
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", args.port))
    srv.listen(16)
    say("READY")
    while True:
        sock, _ = srv.accept()
        say("ACCEPT %.3f" % time.monotonic())
        threading.Thread(target=serve, args=(sock, args.mode), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)

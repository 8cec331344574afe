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
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scripted_camera import SSRC, Clip, Connection, rtp, say, serve_forever  # noqa: E402

ap = argparse.ArgumentParser()
ap.add_argument("--port", type=int, required=True)
ap.add_argument("--clip", required=True)
ap.add_argument("--seconds", type=float, default=5.0)
ap.add_argument("--per-tick", type=int, default=60, help="bad items sent with every picture")
args = ap.parse_args()

CLIP = Clip(args.clip)
SDP = ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=flood\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
       "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n%s\r\n"
       "a=control:trackID=0\r\n" % CLIP.fmtp())


def garbage():
    kind = random.randrange(4)
    if kind == 0:  # sequence numbers all over the place
        return rtp(random.random() < 0.5, random.randrange(65536), random.randrange(1 << 32), SSRC,
                   bytes([0x41]) + random.randbytes(random.randrange(1, 40)))
    if kind == 1:  # another SSRC every time
        return rtp(False, random.randrange(65536), random.randrange(1 << 32), random.randrange(1, 1 << 32),
                   bytes([0x41]) + random.randbytes(8))
    if kind == 2:  # a channel never set up
        return rtp(False, random.randrange(65536), 0, SSRC, random.randbytes(12), channel=random.randrange(2, 200))
    # No frame at all: a byte that is neither '$' nor the start of an answer.
    return bytes([random.choice(b"\x01\x17\x42\x7f\x99\xfe")]) + random.randbytes(3)


class FloodConnection(Connection):
    """Mixes --per-tick bad items into every picture for the first
    --seconds after a PLAY, and says when that is over."""

    told = False

    def extra(self, since_play):
        if since_play < args.seconds:
            return b"".join(garbage() for _ in range(args.per_tick))
        if not self.told:
            say("flood over")
            self.told = True
        return b""


serve_forever(args.port, lambda sock: FloodConnection(sock, args.port, SDP, CLIP))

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
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scripted_camera import Clip, Connection, say, serve_forever  # noqa: E402

ap = argparse.ArgumentParser()
ap.add_argument("--port", type=int, required=True)
ap.add_argument("--clip", required=True)
ap.add_argument("--lines", type=int, default=0, help="attribute lines added to the description")
ap.add_argument("--line-bytes", type=int, default=40, help="value bytes of each added line; 0: lines of 3 bytes (a=z)")
args = ap.parse_args()

CLIP = Clip(args.clip)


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
        "m=video 0 RTP/AVP 96", "a=rtpmap:96 H264/90000", CLIP.fmtp(), "a=control:trackID=0"] + tail
    return "".join(line + "\r\n" for line in lines)


SDP = description()


class DescribedConnection(Connection):
    def described(self):
        say("describe")


serve_forever(args.port, lambda sock: DescribedConnection(sock, args.port, SDP, CLIP), len(SDP), SDP.count("\r\n"))

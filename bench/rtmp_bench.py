#!/usr/bin/env python3
"""Relays the same live RTMP stream and compares voxtrel with ffmpeg in one
run.

The source is a 1280x720 30 fps H.264 clip (libx264, about 4 Mbit/s, a key
frame every second) with AAC audio, published in a loop in real time by
ffmpeg to nginx's RTMP module on loopback (tests/peers/nginx-rtmp.conf.in; a
fresh server and publisher for each relay, so the clip does not wrap within
the window). Each relay plays it and publishes it unchanged (no
re-encoding) over RTSP with interleaved TCP to a fresh recording server of
tests/peers, one after the other:
  voxtrel  a pusher with <src> rtmp://127.0.0.1:PORT/live/cam, transfer
           RTSP, H264 video and AAC audio without a size (passed through).
  ffmpeg   ffmpeg -i rtmp://127.0.0.1:PORT/live/cam -c copy
           -rtsp_transport tcp -f rtsp rtsp://DST

CPU: the relay's CPU seconds over a window of --seconds that starts
--settle seconds after it was started, per media second; peak RSS from the
kernel when it has been stopped.

Added latency: tshark captures loopback on the RTMP server's and the
target's TCP ports from before the relay starts (an RTMP connection can only
be read from its handshake on: the chunk size and the message headers carry
over from chunk to chunk). The server-to-relay direction is read as RTMP
(handshake, chunks, Set Chunk Size, aggregates) and every H.264 slice of a
video message is keyed by the first 64 bytes after its NAL header, timed by
the segment that completed the message (a relay can only use the whole
message). The target side is read as bench/relay_bench.py does. Only the
slices that reach the target within the window are counted; a key that the
server sent twice is left out. The added latency of a slice is its time at
the target minus its time from the server: reading, demultiplexing the FLV
tags, queueing, packetizing and writing.

usage: bench/rtmp_bench.py [--voxtrel build/voxtrel] [--seconds 20] [--settle 8]
"""

import hashlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

from push_bench import RtspServer, become_subreaper, free_port
from relay_bench import KEY_BYTES, segments, slices_by_direction
from relay_report import (SETTLE_HELP, Capture, decoded_at, figures, match_delays, measure, print_report,
                          relay_options, start_program, start_voxtrel_relay)

CLIP_SECONDS = 35
HANDSHAKE_BYTES = 1 + 1536 + 1536  # S0, S1, S2
MSG_SET_CHUNK_SIZE = 1
MSG_VIDEO = 9
MSG_AGGREGATE = 22


def make_clip(path):
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30",
                    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", str(CLIP_SECONDS),
                    "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "veryfast", "-b:v", "4M",
                    "-maxrate", "4M", "-bufsize", "2M", "-g", "30", "-keyint_min", "30", "-sc_threshold", "0",
                    "-c:a", "aac", "-b:a", "128k", "-ac", "2", path], check=True)


class RtmpSource:
    """nginx with the RTMP module and ffmpeg publishing the clip to it in a
    loop, both in a directory of their own and stopped by their PIDs."""

    def __init__(self, workdir, clip):
        self.port = free_port()
        self.dir = tempfile.mkdtemp(dir=workdir, prefix="nginx-")
        conf_in = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "peers",
                               "nginx-rtmp.conf.in")
        conf = os.path.join(self.dir, "nginx-rtmp.conf")
        with open(conf_in) as f:
            text = f.read().replace("__DIR__", self.dir).replace("__PORT__", str(self.port))
        with open(conf, "w") as f:
            f.write(text)
        self.log = open(os.path.join(self.dir, "nginx.out"), "w")
        self.nginx = subprocess.Popen(["nginx", "-p", self.dir, "-e", os.path.join(self.dir, "error.log"),
                                       "-c", conf], stdout=self.log, stderr=subprocess.STDOUT, cwd=self.dir)
        self.publisher = None
        if not self._listening(10):
            self.close()
            raise SystemExit("nginx did not start; see " + os.path.join(self.dir, "error.log"))
        self.publisher = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-re", "-stream_loop", "-1",
                                           "-i", clip, "-c", "copy", "-f", "flv", self.url()],
                                          stdout=subprocess.DEVNULL, stderr=self.log)
        # The stream exists once the publisher has sent its headers and a
        # key frame or two.
        time.sleep(1.5)

    def _listening(self, timeout):
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                return True
            except OSError:
                time.sleep(0.05)
        return False

    def url(self):
        return "rtmp://127.0.0.1:%d/live/cam" % self.port

    def close(self):
        for proc in (self.publisher, self.nginx):
            if proc is None:
                continue
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        self.log.close()


def in_order(segs):
    """(time, payload) of one TCP direction in byte order; retransmitted
    bytes are skipped, and a hole the capture missed ends the stream (RTMP
    cannot be picked up again in the middle)."""
    next_seq = None
    for when, seq, payload in segs:
        if next_seq is not None and seq != next_seq:
            if (seq - next_seq) % (1 << 32) > (1 << 31):
                continue
            return
        next_seq = (seq + len(payload)) % (1 << 32)
        yield when, payload


def rtmp_messages(segs):
    """(time, type, body) of the messages the server sent on one connection,
    timed by the segment that completed each."""
    buf = bytearray()
    pos = HANDSHAKE_BYTES
    chunk_size = 128
    chunks = {}  # chunk stream id -> [timestamp field, length, type, body]
    for when, payload in in_order(segs):
        buf += payload
        while True:
            at = pos
            if at >= len(buf):
                break
            fmt, csid = buf[at] >> 6, buf[at] & 0x3F
            at += 1
            if csid == 0:
                if at + 1 > len(buf):
                    break
                csid, at = 64 + buf[at], at + 1
            elif csid == 1:
                if at + 2 > len(buf):
                    break
                csid, at = 64 + buf[at] + 256 * buf[at + 1], at + 2
            header = (11, 7, 3, 0)[fmt]
            if at + header > len(buf):
                break
            state = chunks.setdefault(csid, [0, 0, 0, bytearray()])
            if fmt < 3:
                state[0] = int.from_bytes(buf[at:at + 3], "big")
            if fmt < 2:
                state[1] = int.from_bytes(buf[at + 3:at + 6], "big")
                state[2] = buf[at + 6]
            at += header
            if state[0] == 0xFFFFFF:
                at += 4  # extended timestamp
            n = min(chunk_size, state[1] - len(state[3]))
            if at + n > len(buf):
                break
            state[3] += buf[at:at + n]
            pos = at + n
            if len(state[3]) >= state[1]:
                body, state[3] = bytes(state[3]), bytearray()
                if state[2] == MSG_SET_CHUNK_SIZE and len(body) >= 4:
                    chunk_size = int.from_bytes(body[:4], "big") & 0x7FFFFFFF
                yield when, state[2], body
        if pos > 1 << 20:
            del buf[:pos]
            pos = 0


def video_tags(kind, body):
    """The FLV video tag bodies of a message (aggregates hold several)."""
    if kind == MSG_VIDEO:
        yield body
    elif kind == MSG_AGGREGATE:
        at = 0
        while at + 11 <= len(body):
            size = int.from_bytes(body[at + 1:at + 4], "big")
            if body[at] == MSG_VIDEO:
                yield body[at + 11:at + 11 + size]
            at += 11 + size + 4


def tag_slice_keys(tag):
    """Keys of the H.264 slices of an AVC NALU tag (4-byte unit lengths)."""
    if len(tag) < 5 or tag[0] & 0x0F != 7 or tag[1] != 1:
        return
    at = 5
    while at + 4 < len(tag):
        size = int.from_bytes(tag[at:at + 4], "big")
        nal = tag[at + 4:at + 4 + size]
        if nal and nal[0] & 0x1F in (1, 5):
            yield nal[1:1 + KEY_BYTES]
        at += 4 + size


def source_slices(pcap, port):
    """(time, key) of every H.264 slice the RTMP server at port sent."""
    streams = {}
    for when, stream, sport, _, seq, payload in segments(pcap):
        if sport == port:
            streams.setdefault(stream, []).append((when, seq, payload))
    slices = []
    for segs in streams.values():
        for when, kind, body in rtmp_messages(segs):
            for tag in video_tags(kind, body):
                slices.extend((when, hashlib.sha1(k).digest()) for k in tag_slice_keys(tag))
    return slices


def added_latency(pcap, src_port, dst_port, begin, end):
    """The delays of the slices that reached the target within the window,
    their count, and the count of slices the server sent the relay within
    it (what the relay could have passed on)."""
    source = source_slices(pcap, src_port)
    _, target = slices_by_direction(pcap, dst_port)
    target = [(when, key) for when, key in target if begin <= when <= end]
    offered = sum(1 for when, _ in source if begin <= when <= end)
    return match_delays(source, target), len(target), offered


def wait_capturing(path, timeout=15):
    """Waits until tshark writes what it captures (the publisher's stream
    is on the captured port), so that the relay's handshake is not missed."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if os.path.exists(path) and os.path.getsize(path) > 64 * 1024:
            return
        time.sleep(0.1)
    raise SystemExit("tshark captured nothing")


def run_relay(name, start_fn, clip, work, seconds, settle):
    source = RtmpSource(work, clip)
    target = RtspServer(work, streams=2)
    try:
        capture = Capture(work, name, (source.port, target.port))
        wait_capturing(capture.path)
        pid, start = start_fn(source, target)
        cpu, rss = measure(pid, start, settle, seconds, capture)
    finally:
        target.close()
        source.close()
    delays, sent, offered = added_latency(capture.path, source.port, target.port, start + settle,
                                          start + settle + seconds)
    return (cpu, rss, delays, sent, decoded_at(target)), offered


def start_ffmpeg(source, target):
    return start_program(["ffmpeg", "-nostdin", "-v", "error", "-i", source.url(), "-c", "copy",
                          "-rtsp_transport", "tcp", "-f", "rtsp", target.url()])


def main(argv=None):
    """Runs the benchmark, prints its report and returns its figures."""
    ap = relay_options(__doc__, settle=8, settle_help=SETTLE_HELP)
    args = ap.parse_args(argv)
    if args.seconds + args.settle + 3 >= CLIP_SECONDS:
        ap.error("the window must end well within the %d s clip" % CLIP_SECONDS)
    for tool in ("tshark", "nginx"):
        if not shutil.which(tool):
            ap.error("%s is needed" % tool)

    become_subreaper()
    binary = os.path.abspath(args.voxtrel)
    with tempfile.TemporaryDirectory() as work:
        clip = os.path.join(work, "clip.mp4")
        make_clip(clip)
        rows = []
        offered = {}
        for name, start_fn in (("ffmpeg", start_ffmpeg),
                               ("voxtrel", lambda s, t: start_voxtrel_relay(binary, s.url(), t.url(), work))):
            row, offered[name] = run_relay(name, start_fn, clip, work, args.seconds, args.settle)
            rows.append((name,) + row)
    print_report("relay: 1280x720 30 fps H.264 (~4 Mbit/s) + AAC over RTMP, passed through to RTSP/TCP; "
                 "%d s window from %d s after each start" % (args.seconds, args.settle), rows, args.seconds)
    print("slices the server sent each relay within the window: %s"
          % ", ".join("%s %d" % item for item in offered.items()))
    return figures(rows, args.seconds)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Relays the same live RTSP camera and compares voxtrel with ffmpeg in one
run.

The source is a 1280x720 30 fps H.264 stream (x264enc, zerolatency, about
4 Mbit/s, a key frame every second) with AAC audio, served as one shared
media by the play server of tests/peers on loopback. Each relay plays it over
interleaved TCP and publishes it unchanged (no re-encoding) over RTSP with
interleaved TCP to a fresh recording server of tests/peers, one after the
other:
  voxtrel  a pusher with <src> rtsp://127.0.0.1:PORT/cam, transfer RTSP,
           H264 video and AAC audio without a size (passed through).
  ffmpeg   ffmpeg -rtsp_transport tcp -i rtsp://SRC -c copy
           -rtsp_transport tcp -f rtsp rtsp://DST

CPU: the relay's CPU seconds over a window of --seconds that starts
--settle seconds after it was started (leaving out its start-up), per media
second; peak RSS from the kernel when it has been stopped.

Added latency: during the same window tshark captures loopback on the
source's and the target's ports. The interleaved RTP of both TCP streams is
reassembled ('$', channel, length), and every H.264 slice (single NAL unit
packets, STAP-A parts and FU-A start fragments; parameter sets are left out
as they repeat) is keyed by the first 64 bytes of its NAL unit after the
NAL header, which a relay that passes the video through leaves alone. Keys
the source sent more than once in the window are left out, so that no slice
is matched with another one's time. A
packet's time is that of the TCP segment completing it on loopback, i.e.
when the reader could first have it. For each slice the relay sends to the
target, the added latency is its time minus the time of the source packet
with the same key; it thus covers reading, depacketizing,
queueing, packetizing and writing, but not the source's own delay. Slices
seen by only one side (the edges of the window) are left out, and the count
matched is printed. p50 and p99 of each relay are printed side by side.

The source server, the recording servers and tshark run on the same
machine and take CPU too; their load is the same for both relays.

usage: bench/relay_bench.py [--voxtrel build/voxtrel] [--seconds 20] [--settle 3]
"""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

from push_bench import PeerServer, RtspServer, become_subreaper
from relay_report import (Capture, figures, match_delays, measure, print_report, relay_options, start_program,
                          start_voxtrel_relay, wait_for_window)

# The picture scrolls by 7 pixels a frame, so that every slice differs from
# the ones before it for 1280 frames and the slices can be told apart by their
# bytes.
CAMERA = ("( videotestsrc is-live=true pattern=smpte horizontal-speed=7 ! "
          "video/x-raw,width=1280,height=720,framerate=30/1,format=I420 ! "
          "x264enc tune=zerolatency speed-preset=veryfast bitrate=4000 key-int-max=30 ! "
          "rtph264pay name=pay0 pt=96 config-interval=-1 "
          "audiotestsrc is-live=true wave=sine freq=440 ! audio/x-raw,rate=48000,channels=2 ! "
          "avenc_aac ! rtpmp4gpay name=pay1 pt=97 )")
KEY_BYTES = 64


class CameraServer(PeerServer):
    """The play server of tests/peers with a 720p30 camera mount."""

    def __init__(self, workdir):
        super().__init__(workdir, "rtsp_play_server.py", ["--protocols", "tcp", "--mount", "/cam", CAMERA],
                         "camera-%d.log", "camera server")

    def url(self):
        return "rtsp://127.0.0.1:%d/cam" % self.port


def segments(pcap):
    """(time, tcp stream, source port, destination port, payload) per segment."""
    out = subprocess.run(["tshark", "-r", pcap, "-o", "tcp.desegment_tcp_streams:FALSE", "-T", "fields",
                          "-e", "frame.time_epoch", "-e", "tcp.stream", "-e", "tcp.srcport", "-e", "tcp.dstport",
                          "-e", "tcp.seq_raw", "-e", "tcp.payload", "tcp.len > 0"],
                         check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        fields = line.split("\t")
        if len(fields) < 6 or not fields[5]:
            continue
        yield (float(fields[0]), int(fields[1]), int(fields[2]), int(fields[3]), int(fields[4]),
               bytes.fromhex(fields[5].replace(":", "")))


def interleaved(stream):
    """Yields (time, channel, packet) from one direction of an RTSP
    connection given as (time, seq, payload) segments in capture order;
    RTSP messages between the packets are skipped."""
    buf = b""
    next_seq = None
    lost = False
    for when, seq, payload in stream:
        if next_seq is not None and seq != next_seq:
            if (seq - next_seq) % (1 << 32) > (1 << 31):
                continue  # a retransmission of bytes already had
            # A hole the capture missed: go on from the next packet start.
            buf, lost = b"", True
        next_seq = (seq + len(payload)) % (1 << 32)
        buf += payload
        if lost:
            at = next((i for i in range(len(buf) - 4) if buf[i] == 0x24 and buf[i + 1] < 16
                       and buf[i + 4] >> 6 == 2), -1)
            if at < 0:
                buf = buf[-4:]
                continue
            buf, lost = buf[at:], False
        while buf:
            if buf[0] == 0x24:
                if len(buf) < 4:
                    break
                length = int.from_bytes(buf[2:4], "big")
                if len(buf) < 4 + length:
                    break
                yield when, buf[1], buf[4:4 + length]
                buf = buf[4 + length:]
                continue
            end = buf.find(b"\r\n\r\n")
            if end < 0:
                break
            body = 0
            for header in buf[:end].decode("latin-1").lower().split("\r\n"):
                if header.startswith("content-length:"):
                    body = int(header.split(":", 1)[1])
            if len(buf) < end + 4 + body:
                break
            buf = buf[end + 4 + body:]


def slice_keys(rtp):
    """Keys of the H.264 slices whose start an RTP packet carries."""
    if len(rtp) < 12 or rtp[0] >> 6 != 2:
        return
    head = 12 + 4 * (rtp[0] & 0x0F)
    if rtp[0] & 0x10:
        if len(rtp) < head + 4:
            return
        head += 4 + 4 * int.from_bytes(rtp[head + 2:head + 4], "big")
    payload = rtp[head:]
    if not payload:
        return
    kind = payload[0] & 0x1F
    if kind in (1, 5):
        yield payload[1:1 + KEY_BYTES]
    elif kind == 24:
        at = 1
        while at + 2 < len(payload):
            size = int.from_bytes(payload[at:at + 2], "big")
            nal = payload[at + 2:at + 2 + size]
            if nal and nal[0] & 0x1F in (1, 5):
                yield nal[1:1 + KEY_BYTES]
            at += 2 + size
    elif kind == 28 and len(payload) > 2 and payload[1] & 0x80 and payload[1] & 0x1F in (1, 5):
        yield payload[2:2 + KEY_BYTES]


def video_channel(packets):
    """The interleaved channel that carries H.264 (payload type 96)."""
    for _, channel, rtp in packets:
        if channel % 2 == 0 and len(rtp) >= 12 and rtp[1] & 0x7F == 96:
            return channel
    return None


def slices_by_direction(pcap, port):
    """Slice (time, key) lists of the server at port: what it sends and what
    it receives, over all its connections."""
    streams = {}
    for when, stream, sport, dport, seq, payload in segments(pcap):
        if port in (sport, dport):
            streams.setdefault((stream, sport == port), []).append((when, seq, payload))
    sent, received = [], []
    for (_, from_server), segs in streams.items():
        packets = list(interleaved(segs))
        channel = video_channel(packets)
        target = sent if from_server else received
        for when, ch, rtp in packets:
            if ch == channel:
                target.extend((when, hashlib.sha1(k).digest()) for k in slice_keys(rtp))
    return sorted(sent), sorted(received)


def added_latency(pcap, src_port, dst_port):
    """Per slice the relay passed on: target time minus source time, in ms."""
    source, _ = slices_by_direction(pcap, src_port)
    _, target = slices_by_direction(pcap, dst_port)
    return match_delays(source, target), len(target)


def run_relay(name, start_fn, camera, work, seconds, settle):
    target = RtspServer(work, streams=2)
    try:
        pid, start = start_fn(target)
        wait_for_window(start, settle)
        capture = Capture(work, name, (camera.port, target.port))
        cpu, rss = measure(pid, start, settle, seconds, capture)
    finally:
        target.close()
    delays, sent = added_latency(capture.path, camera.port, target.port)
    return cpu, rss, delays, sent


def start_ffmpeg(camera, target):
    return start_program(["ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", camera.url(), "-c",
                          "copy", "-rtsp_transport", "tcp", "-f", "rtsp", target.url()])


def main(argv=None):
    """Runs the benchmark, prints its report and returns its figures."""
    ap = relay_options(__doc__, settle=3)
    args = ap.parse_args(argv)
    if not shutil.which("tshark"):
        ap.error("tshark is needed to measure the added latency")

    become_subreaper()
    binary = os.path.abspath(args.voxtrel)
    with tempfile.TemporaryDirectory() as work:
        camera = CameraServer(work)
        try:
            relays = [("ffmpeg", lambda t: start_ffmpeg(camera, t)),
                      ("voxtrel", lambda t: start_voxtrel_relay(binary, camera.url(), t.url(), work))]
            rows = []
            for name, start_fn in relays:
                cpu, rss, delays, sent = run_relay(name, start_fn, camera, work, args.seconds, args.settle)
                rows.append((name, cpu, rss, delays, sent))
        finally:
            camera.close()
    print_report("relay: 1280x720 30 fps H.264 (~4 Mbit/s) + AAC over RTSP/TCP, passed through; "
                 "%d s window from %d s after each start" % (args.seconds, args.settle), rows, args.seconds)
    return figures(rows, args.seconds)


if __name__ == "__main__":
    main()

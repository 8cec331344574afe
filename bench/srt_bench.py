#!/usr/bin/env python3
"""Relays the same live SRT source and compares voxtrel with ffmpeg in one
run.

The source is a 1280x720 30 fps H.264 clip (libx264, about 4 Mbit/s, a key
frame every second) with AAC audio in MPEG-TS, sent in a loop in real time by
an ffmpeg SRT listener on loopback (a fresh listener for each relay). Each
relay calls it and publishes the stream unchanged (no re-encoding) over RTSP
with interleaved TCP to a fresh recording server of tests/peers, one after
the other:
  voxtrel  a pusher with <src> srt://127.0.0.1:PORT, transfer RTSP, H264
           video and AAC audio without a size (passed through).
  ffmpeg   ffmpeg -i srt://127.0.0.1:PORT -c copy -rtpflags latm
           -rtsp_transport tcp -f rtsp rtsp://DST

Both carry the audio too. ffmpeg's RTSP muxer writes its SDP before the
first packet, and for AAC in RFC 3640 form (mpeg4-generic) it wants the
AudioSpecificConfig then, which an ADTS track copied from a live TS does not
have ("AAC with no global headers"); -bsf:a aac_adtstoasc does not help, as
the filter learns the configuration only from the first packet, after the
SDP is written. With -rtpflags latm it sends the AAC as MP4A-LATM (RFC 3016)
instead, whose SDP configuration it builds from the sample rate and the
channels; the recording server decodes either. The work per frame (strip the
ADTS header, packetize) is the same.

CPU: the relay's CPU seconds over a window of --seconds that starts
--settle seconds after it was started, per media second; peak RSS from the
kernel when it has been stopped.

Added latency: during the window tshark captures loopback on the listener's
UDP port and the target's TCP port. On the source side the SRT data packets
(unencrypted) carry TS packets; the video PID's payloads are joined into the
elementary stream and every H.264 slice is keyed by the first 64 bytes after
its NAL header, timed by the datagram that completed the key. The target
side is read as bench/relay_bench.py does (interleaved RTP, single NAL
units, STAP-A, FU-A starts). The clip is longer than the window, so a key
seen twice is left out. The added latency of a slice is its time at the
target minus its time from the listener: reading, SRT's receive latency
(its default 120 ms, the same for both relays), demultiplexing, queueing,
packetizing and writing.

usage: bench/srt_bench.py [--voxtrel build/voxtrel] [--seconds 20] [--settle 8]
"""

import hashlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from push_bench import RtspServer, become_subreaper, free_port
from relay_bench import KEY_BYTES, slices_by_direction
from relay_report import (SETTLE_HELP, Capture, decoded_at, figures, match_delays, measure, print_report,
                          relay_options, start_program, start_voxtrel_relay, wait_for_window)

CLIP_SECONDS = 30
# ffmpeg's TS muxer puts the first stream (the video) on this PID.
VIDEO_PID = 0x100


def make_clip(path):
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30",
                    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", str(CLIP_SECONDS),
                    "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "veryfast", "-b:v", "4M",
                    "-maxrate", "4M", "-bufsize", "2M", "-g", "30", "-keyint_min", "30", "-sc_threshold", "0",
                    "-c:a", "aac", "-b:a", "128k", "-f", "mpegts", path], check=True)


class Listener:
    """ffmpeg sending the clip in a loop in real time to one SRT caller."""

    def __init__(self, clip):
        self.port = free_port()
        self.proc = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-stream_loop", "-1", "-re", "-i", clip,
                                      "-c", "copy", "-f", "mpegts",
                                      "srt://127.0.0.1:%d?mode=listener" % self.port],
                                     stdout=subprocess.DEVNULL)
        time.sleep(0.5)

    def url(self):
        return "srt://127.0.0.1:%d" % self.port

    def close(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def srt_payloads(pcap, port):
    """(time, payload) of the SRT data packets the listener at port sent."""
    out = subprocess.run(["tshark", "-r", pcap, "-T", "fields", "-e", "frame.time_epoch", "-e", "udp.payload",
                          "udp.srcport == %d" % port], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        fields = line.split("\t")
        if len(fields) < 2 or not fields[1]:
            continue
        data = bytes.fromhex(fields[1].replace(":", ""))
        # The first bit clear: a data packet; its payload follows 16 bytes of header.
        if len(data) > 16 and not data[0] & 0x80:
            yield float(fields[0]), data[16:]


def source_slices(pcap, port):
    """(time, key) of every H.264 slice start the listener sent."""
    es = bytearray()
    scanned = 0
    slices = []
    for when, payload in srt_payloads(pcap, port):
        for at in range(0, len(payload) - 187, 188):
            ts = payload[at:at + 188]
            if ts[0] != 0x47 or ((ts[1] & 0x1F) << 8 | ts[2]) != VIDEO_PID:
                continue
            start = 4
            if ts[3] & 0x20:
                start += 1 + ts[4]
            if not ts[3] & 0x10 or start >= 188:
                continue
            body = ts[start:]
            if ts[1] & 0x40 and body[:3] == b"\x00\x00\x01":
                body = body[9 + body[8]:]
            es += body
        # Slices whose key is complete.
        while True:
            at = es.find(b"\x00\x00\x01", scanned)
            if at < 0 or at + 4 + KEY_BYTES > len(es):
                break
            if es[at + 3] & 0x1F in (1, 5):
                slices.append((when, hashlib.sha1(bytes(es[at + 4:at + 4 + KEY_BYTES])).digest()))
            scanned = at + 3
        if scanned > 1 << 20:
            del es[:scanned]
            scanned = 0
    return slices


def added_latency(pcap, src_port, dst_port):
    _, target = slices_by_direction(pcap, dst_port)
    return match_delays(source_slices(pcap, src_port), target), len(target)


def run_relay(name, start_fn, clip, work, seconds, settle):
    listener = Listener(clip)
    target = RtspServer(work, streams=2)
    try:
        pid, start = start_fn(listener, target)
        wait_for_window(start, settle)
        capture = Capture(work, name, (target.port,), (listener.port,), wait=0.5)
        cpu, rss = measure(pid, start, settle, seconds, capture)
    finally:
        target.close()
        listener.close()
    delays, sent = added_latency(capture.path, listener.port, target.port)
    return cpu, rss, delays, sent, decoded_at(target)


def start_ffmpeg(listener, target):
    return start_program(["ffmpeg", "-nostdin", "-v", "error", "-i", listener.url(), "-c", "copy", "-rtpflags",
                          "latm", "-rtsp_transport", "tcp", "-f", "rtsp", target.url()])


def main(argv=None):
    """Runs the benchmark, prints its report and returns its figures."""
    ap = relay_options(__doc__, settle=8, settle_help=SETTLE_HELP)
    args = ap.parse_args(argv)
    if args.seconds >= CLIP_SECONDS:
        ap.error("the window must be shorter than the %d s clip" % CLIP_SECONDS)
    if not shutil.which("tshark"):
        ap.error("tshark is needed to measure the added latency")

    become_subreaper()
    binary = os.path.abspath(args.voxtrel)
    with tempfile.TemporaryDirectory() as work:
        clip = os.path.join(work, "clip.ts")
        make_clip(clip)
        rows = []
        for name, start_fn in (("ffmpeg", start_ffmpeg),
                               ("voxtrel", lambda l, t: start_voxtrel_relay(binary, l.url(), t.url(), work))):
            rows.append((name,) + run_relay(name, start_fn, clip, work, args.seconds, args.settle))
    print_report("relay: 1280x720 30 fps H.264 (~4 Mbit/s) + AAC over SRT/MPEG-TS, passed through to RTSP/TCP; "
                 "%d s window from %d s after each start" % (args.seconds, args.settle), rows, args.seconds)
    return figures(rows, args.seconds)


if __name__ == "__main__":
    main()

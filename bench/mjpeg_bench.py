#!/usr/bin/env python3
"""Relays the same Motion-JPEG camera to H.264 and compares voxtrel with
ffmpeg in one run.

The camera is the multipart server of tests/peers (mjpeg_http_server.py) on
loopback, sending 640x360 JPEG pictures (ffmpeg's testsrc2, 50 looped) at
25 fps over HTTP. Each relay pulls it, decodes every picture and encodes
H.264 at the same size and rate, and publishes it over RTSP with interleaved
TCP to a fresh recording server of tests/peers, one after the other:
  voxtrel  a pusher with <src> http://127.0.0.1:PORT/video.mjpg, transfer
           RTSP, H264 video at 640x360, 25 fps, --bitrate kbit/s.
  ffmpeg   ffmpeg -threads 1 -i http://... with voxtrel's encoder settings
           (libx264 ultrafast, zerolatency, Main profile, one thread, a key
           frame every 25 pictures, no open GOPs, the same rate-control
           numbers; see push_bench.py) -f rtsp rtsp://...

CPU: the relay's CPU seconds over a window of --seconds that starts
--settle seconds after it was started (leaving out its start-up), per media
second; peak RSS from the kernel when it has been stopped. The camera and
the recording server take CPU too; their load is the same for both relays.

usage: bench/mjpeg_bench.py [--voxtrel build/voxtrel] [--seconds 20] [--settle 3] [--bitrate 1000]
"""

import os
import subprocess
import sys
import tempfile

from push_bench import PeerServer, RtspServer, X264_LIKE_VOXTREL, become_subreaper, sender_figures
from relay_report import measure, relay_options, start_program, start_voxtrel_relay

WIDTH, HEIGHT, FPS = 640, 360, 25


class MjpegCamera(PeerServer):
    def __init__(self, work):
        frames = os.path.join(work, "frames")
        os.mkdir(frames)
        # RTP/JPEG-friendly pictures, as a camera makes them.
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                        "testsrc2=size=%dx%d:rate=%d" % (WIDTH, HEIGHT, FPS), "-frames:v", "50", "-q:v", "5",
                        "-huffman", "default", os.path.join(frames, "%04d.jpg")], check=True)
        super().__init__(work, "mjpeg_http_server.py", ["--frames", frames, "--fps", str(FPS)], "camera-%d.log",
                         "MJPEG camera")

    def url(self):
        return "http://127.0.0.1:%d/video.mjpg" % self.port


def x264_at_rate():
    """voxtrel's encoder settings, with its key interval of one second."""
    args = list(X264_LIKE_VOXTREL)
    args[args.index("-g") + 1] = str(FPS)
    args[args.index("-r") + 1] = str(FPS)
    return args


def start_ffmpeg(camera, target, bitrate):
    return start_program(["ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-i", camera.url(), "-map", "0:v"]
                         + x264_at_rate() + ["-b:v", "%dk" % bitrate, "-rtsp_transport", "tcp", "-f", "rtsp",
                                             target.url()])


def start_voxtrel(binary, camera, target, work, bitrate):
    return start_voxtrel_relay(binary, camera.url(), target.url(), work,
                               video="<codec>H264</codec><width>%d</width><height>%d</height>"
                                     "<framerate>%d</framerate><bitrate>%d</bitrate>" % (WIDTH, HEIGHT, FPS, bitrate),
                               audio=None)


def run_relay(start_fn, work, seconds, settle):
    target = RtspServer(work)
    try:
        pid, start = start_fn(target)
        cpu, rss = measure(pid, start, settle, seconds)
    finally:
        target.close()
    return cpu, rss


def main(argv=None):
    """Runs the benchmark, prints its report and returns its figures."""
    ap = relay_options(__doc__, settle=3)
    ap.add_argument("--bitrate", type=int, default=1000, help="H.264 kbit/s")
    args = ap.parse_args(argv)

    become_subreaper()
    binary = os.path.abspath(args.voxtrel)
    with tempfile.TemporaryDirectory() as work:
        camera = MjpegCamera(work)
        try:
            rows = [("ffmpeg",) + run_relay(lambda t: start_ffmpeg(camera, t, args.bitrate), work, args.seconds,
                                            args.settle),
                    ("voxtrel",) + run_relay(lambda t: start_voxtrel(binary, camera, t, work, args.bitrate), work,
                                             args.seconds, args.settle)]
        finally:
            camera.close()
    print("relay: %dx%d %d fps Motion JPEG over HTTP -> H.264 %d kbit/s over RTSP/TCP; "
          "%d s window from %d s after each start" % (WIDTH, HEIGHT, FPS, args.bitrate, args.seconds, args.settle))
    print("%-9s %14s %12s" % ("relay", "cpu s/media s", "peak RSS MB"))
    for name, cpu, rss in rows:
        print("%-9s %14.4f %12.1f" % (name, cpu / args.seconds, rss))
    ff, vx = rows[0], rows[1]
    print("ratio voxtrel/ffmpeg: cpu %.3f, peak RSS %.3f" % (vx[1] / ff[1], vx[2] / ff[2]))
    return sender_figures(rows, args.seconds)


if __name__ == "__main__":
    main()

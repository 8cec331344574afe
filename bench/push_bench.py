#!/usr/bin/env python3
"""Pushes the same file as RTP and compares voxtrel with ffmpeg in one run.

Each sender pushes a 1280x720 30 fps H.264 clip (about 4 Mbit/s) in real
time to a local sink; the script reports CPU seconds per media second and
peak resident memory of each, and voxtrel's figures as ratios of ffmpeg's.

usage: bench/push_bench.py [--voxtrel build/voxtrel] [--seconds 20] [--mode udp]
"""

import argparse
import ctypes
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

PR_SET_CHILD_SUBREAPER = 36


def become_subreaper():
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


class Sink:
    """Drains datagrams (UDP) or interleaved streams (TCP) on loopback."""

    def __init__(self, tcp):
        self.stop = False
        self.bytes = 0
        self.tcp = tcp
        kind = socket.SOCK_STREAM if tcp else socket.SOCK_DGRAM
        self.sock = socket.socket(socket.AF_INET, kind)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        if tcp:
            self.sock.listen(4)
        self.sock.settimeout(0.2)
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        conns = []
        while not self.stop:
            if self.tcp:
                try:
                    c, _ = self.sock.accept()
                    c.settimeout(0.05)
                    conns.append(c)
                except OSError:
                    pass
                for c in conns:
                    try:
                        self.bytes += len(c.recv(1 << 20))
                    except OSError:
                        pass
            else:
                try:
                    self.bytes += len(self.sock.recv(65536))
                except OSError:
                    pass

    def close(self):
        self.stop = True
        self.thread.join()
        self.sock.close()


def rusage_of(pid):
    _, status, ru = os.wait4(pid, 0)
    return ru.ru_utime + ru.ru_stime, ru.ru_maxrss / 1024.0, status


def make_clip(path, seconds):
    subprocess.run(
        ["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
         "testsrc2=size=1280x720:rate=30", "-t", str(seconds), "-c:v", "libx264",
         "-preset", "veryfast", "-b:v", "4M", "-maxrate", "4M", "-bufsize", "8M",
         "-g", "30", "-pix_fmt", "yuv420p", path],
        check=True)


def run_ffmpeg(clip, sink, mode):
    args = ["ffmpeg", "-nostdin", "-v", "error", "-re", "-i", clip, "-map", "0:v", "-c", "copy"]
    if mode == "udp":
        args += ["-f", "rtp", "rtp://127.0.0.1:%d" % sink.port]
    else:
        raise SystemExit("ffmpeg has no plain interleaved TCP output; use --mode udp")
    start = time.time()
    proc = subprocess.Popen(args)
    cpu, rss, _ = rusage_of(proc.pid)
    return cpu, rss, time.time() - start


def run_voxtrel(binary, clip, sink, mode, workdir):
    cfg = os.path.join(workdir, "bench.cfg")
    with open(cfg, "w") as f:
        f.write("<config><log_enable>0</log_enable><loop_nums>1</loop_nums>"
                "<pusher><src>%s</src><transfer><mode>%s</mode><ip>127.0.0.1</ip>"
                "<vport>%d</vport><aport>%d</aport></transfer>"
                "<video><codec>H264</codec></video></pusher></config>"
                % (clip, mode.upper(), sink.port, sink.port + 2))
    out_path = os.path.join(workdir, "voxtrel.out")
    start = time.time()
    with open(out_path, "w") as out:
        subprocess.run([binary, "-c", cfg], stdout=out, cwd=workdir, check=True)
    pid = 0
    for _ in range(500):
        try:
            with open("/var/run/voxtrel.pid", "rb") as f:
                pid = int(f.read().split(b"\n")[0])
            os.kill(pid, 0)
            break
        except (OSError, ValueError):
            time.sleep(0.01)
    # The pusher prints "end pusher" once the file has played; then stop it.
    deadline = time.time() + 600
    while time.time() < deadline:
        with open(out_path) as f:
            if "end pusher" in f.read():
                break
        time.sleep(0.05)
    elapsed = time.time() - start
    os.kill(pid, signal.SIGTERM)
    cpu, rss, _ = rusage_of(pid)
    return cpu, rss, elapsed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--voxtrel", default=os.path.join(os.path.dirname(__file__), "..", "build", "voxtrel"))
    ap.add_argument("--seconds", type=int, default=20)
    ap.add_argument("--mode", default="udp", choices=["udp"])
    args = ap.parse_args()

    become_subreaper()
    with tempfile.TemporaryDirectory() as work:
        clip = os.path.join(work, "clip.mp4")
        make_clip(clip, args.seconds)
        rows = []
        for name, fn in (("ffmpeg", lambda s: run_ffmpeg(clip, s, args.mode)),
                         ("voxtrel", lambda s: run_voxtrel(os.path.abspath(args.voxtrel), clip, s, args.mode, work))):
            sink = Sink(tcp=False)
            cpu, rss, wall = fn(sink)
            sink.close()
            rows.append((name, cpu, rss, wall, sink.bytes))
        print("%-8s %12s %14s %10s %12s" % ("sender", "cpu s/media s", "peak RSS MB", "wall s", "MB received"))
        for name, cpu, rss, wall, nbytes in rows:
            print("%-8s %12.4f %14.1f %10.1f %12.1f" % (name, cpu / args.seconds, rss, wall, nbytes / 1e6))
        ff, vx = rows[0], rows[1]
        print("ratio voxtrel/ffmpeg: cpu %.3f, peak RSS %.3f" % (vx[1] / ff[1], vx[2] / ff[2]))


if __name__ == "__main__":
    sys.exit(main())

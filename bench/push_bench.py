#!/usr/bin/env python3
"""Pushes the same file and compares voxtrel with ffmpeg (and GStreamer) in
one run.

Each sender pushes a 1280x720 30 fps H.264 clip (about 4 Mbit/s) in real
time, either as plain RTP over UDP to a local sink (--mode udp) or published
over RTSP with interleaved TCP to a local RTSP server (--mode rtsp; the
GStreamer RTSP server of tests/peers, one fresh instance per sender). The
script reports CPU seconds per media second and peak resident memory of
each sender, and voxtrel's figures as ratios of ffmpeg's.

usage: bench/push_bench.py [--voxtrel build/voxtrel] [--seconds 20] [--mode udp|rtsp]
"""

import argparse
import shutil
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


class RtspServer:
    """The GStreamer RTSP server that accepts publishing, on a free port."""

    def __init__(self, workdir):
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        self.port = probe.getsockname()[1]
        probe.close()
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "peers",
                              "rtsp_record_server.py")
        self.log = open(os.path.join(workdir, "server-%d.log" % self.port), "w+")
        self.proc = subprocess.Popen(["/usr/bin/python3", script, "--port", str(self.port), "--streams", "1"],
                                     stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.time() + 60
        while time.time() < deadline:
            self.log.seek(0)
            if "READY" in self.log.read():
                return
            time.sleep(0.1)
        raise SystemExit("the RTSP server did not start")

    def url(self):
        return "rtsp://127.0.0.1:%d/live" % self.port

    def close(self):
        self.proc.terminate()
        self.proc.wait()
        self.log.close()


def run_ffmpeg(clip, sink, mode):
    args = ["ffmpeg", "-nostdin", "-v", "error", "-re", "-i", clip, "-map", "0:v", "-c", "copy"]
    if mode == "udp":
        args += ["-f", "rtp", "rtp://127.0.0.1:%d" % sink.port]
    else:
        args += ["-f", "rtsp", "-rtsp_transport", "tcp", sink.url()]
    start = time.time()
    proc = subprocess.Popen(args)
    cpu, rss, _ = rusage_of(proc.pid)
    return cpu, rss, time.time() - start


def run_gstreamer(clip, sink):
    args = ["gst-launch-1.0", "-q", "filesrc", "location=" + clip, "!", "qtdemux", "!", "h264parse", "!",
            "rtspclientsink", "protocols=tcp", "location=" + sink.url()]
    start = time.time()
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    cpu, rss, _ = rusage_of(proc.pid)
    return cpu, rss, time.time() - start


def run_voxtrel(binary, clip, sink, mode, workdir):
    cfg = os.path.join(workdir, "bench.cfg")
    if mode == "udp":
        transfer = ("<mode>UDP</mode><ip>127.0.0.1</ip><vport>%d</vport><aport>%d</aport>"
                    % (sink.port, sink.port + 2))
    else:
        transfer = "<mode>RTSP</mode><rtspurl>%s</rtspurl>" % sink.url()
    with open(cfg, "w") as f:
        f.write("<config><log_enable>0</log_enable><loop_nums>1</loop_nums>"
                "<pusher><src>%s</src><transfer>%s</transfer>"
                "<video><codec>H264</codec></video></pusher></config>" % (clip, transfer))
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
    ap.add_argument("--mode", default="udp", choices=["udp", "rtsp"])
    args = ap.parse_args()

    become_subreaper()
    with tempfile.TemporaryDirectory() as work:
        clip = os.path.join(work, "clip.mp4")
        make_clip(clip, args.seconds)
        senders = [("ffmpeg", lambda s: run_ffmpeg(clip, s, args.mode)),
                   ("voxtrel", lambda s: run_voxtrel(os.path.abspath(args.voxtrel), clip, s, args.mode, work))]
        if args.mode == "rtsp" and shutil.which("gst-launch-1.0"):
            senders.append(("gstreamer", lambda s: run_gstreamer(clip, s)))
        rows = []
        for name, fn in senders:
            sink = Sink(tcp=False) if args.mode == "udp" else RtspServer(work)
            cpu, rss, wall = fn(sink)
            sink.close()
            rows.append((name, cpu, rss, wall))
        print("%-9s %14s %12s %8s" % ("sender", "cpu s/media s", "peak RSS MB", "wall s"))
        for name, cpu, rss, wall in rows:
            print("%-9s %14.4f %12.1f %8.1f" % (name, cpu / args.seconds, rss, wall))
        ff, vx = rows[0], rows[1]
        print("ratio voxtrel/ffmpeg: cpu %.3f, peak RSS %.3f" % (vx[1] / ff[1], vx[2] / ff[2]))
        for other in rows[2:]:
            print("ratio voxtrel/%s: cpu %.3f, peak RSS %.3f" % (other[0], vx[1] / other[1], vx[2] / other[2]))


if __name__ == "__main__":
    sys.exit(main())

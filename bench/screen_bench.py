#!/usr/bin/env python3
"""Grabs the same X screen with voxtrel and with ffmpeg's x11grab, both
encoding H.264, and compares them in one run.

A private Xvfb (1280x720, 24 bits) shows an xterm that scrolls text all the
time, so that every grab differs from the last and the encoder has real work.
Each sender grabs the whole screen at 25 pictures a second, encodes it at
--bitrate kbit/s with voxtrel's x264 settings (libx264 ultrafast,
zerolatency, Main profile, one thread, a key frame every 25 pictures, no
open GOPs, the same rate-control numbers) and sends plain RTP over UDP to a
local sink. CPU is counted over a window that leaves out each sender's
start-up; peak resident memory is read when the sender ends. The script
prints both and voxtrel's figures as ratios of ffmpeg's.

The daemon takes the pid-file lock /run/voxtrel.pid: run the script where
no other voxtrel runs, for example in a private mount namespace:

    unshare -m sh -c 'mount -t tmpfs tmpfs /run && bench/screen_bench.py'

usage: bench/screen_bench.py [--voxtrel build/voxtrel] [--seconds 20] [--bitrate 2000]
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from push_bench import (X264_LIKE_VOXTREL, Sink, become_subreaper, cpu_in_window,  # noqa: E402
                        launch_voxtrel, rusage_of, sender_figures)

WIDTH, HEIGHT, RATE = 1280, 720, 25
SETTLE_S = 3.0


def x264_args(bitrate):
    """voxtrel's x264 settings at 25 pictures a second (key frame every 25)."""
    args = list(X264_LIKE_VOXTREL)
    args[args.index("-g") + 1] = str(RATE)
    args[args.index("-r") + 1] = str(RATE)
    return args + ["-b:v", "%dk" % bitrate]


class Display:
    """Xvfb on a free display number with a busy xterm, stopped by PID."""

    def __init__(self):
        self.procs = []
        for n in range(300, 400):
            if os.path.exists("/tmp/.X11-unix/X%d" % n) or os.path.exists("/tmp/.X%d-lock" % n):
                continue
            self.name = ":%d" % n
            xvfb = subprocess.Popen(["Xvfb", self.name, "-screen", "0", "%dx%dx24" % (WIDTH, HEIGHT),
                                     "-nolisten", "tcp", "-noreset"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for _ in range(50):
                if subprocess.run(["xdpyinfo", "-display", self.name], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL).returncode == 0:
                    break
                time.sleep(0.1)
            else:
                xvfb.kill()
                xvfb.wait()
                continue
            self.procs.append(xvfb)
            break
        else:
            raise SystemExit("Xvfb did not start")
        script = "while :; do ls -l /usr/lib /usr/share; date; done"
        self.procs.append(subprocess.Popen(
            ["xterm", "-display", self.name, "-geometry", "200x52+0+0", "-e", "sh", "-c", script],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(1.0)

    def close(self):
        for p in reversed(self.procs):
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def run_voxtrel(binary, display, sink, seconds, bitrate, workdir):
    cfg = os.path.join(workdir, "screen.cfg")
    with open(cfg, "w") as f:
        f.write("<config><log_enable>0</log_enable><pusher><src>screenlive</src><transfer><mode>UDP</mode>"
                "<ip>127.0.0.1</ip><vport>%d</vport><aport>%d</aport></transfer><video><codec>H264</codec>"
                "<width>%d</width><height>%d</height><framerate>%d</framerate><bitrate>%d</bitrate></video>"
                "</pusher></config>" % (sink.port, sink.port + 2, WIDTH, HEIGHT, RATE, bitrate))
    env_display = os.environ.get("DISPLAY")
    os.environ["DISPLAY"] = display
    try:
        pid, start, _ = launch_voxtrel(binary, cfg, workdir)
    finally:
        if env_display is None:
            del os.environ["DISPLAY"]
        else:
            os.environ["DISPLAY"] = env_display
    cpu = cpu_in_window(pid, start, SETTLE_S, SETTLE_S + seconds)
    os.kill(pid, signal.SIGTERM)
    _, rss, _ = rusage_of(pid)
    return cpu, rss


def run_ffmpeg(display, sink, seconds, bitrate):
    args = (["ffmpeg", "-nostdin", "-v", "error", "-f", "x11grab", "-framerate", str(RATE),
             "-video_size", "%dx%d" % (WIDTH, HEIGHT), "-i", display]
            + x264_args(bitrate) + ["-f", "rtp", "rtp://127.0.0.1:%d" % sink.port])
    start = time.time()
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL)
    cpu = cpu_in_window(proc.pid, start, SETTLE_S, SETTLE_S + seconds)
    proc.send_signal(signal.SIGINT)
    _, rss, _ = rusage_of(proc.pid)
    return cpu, rss


def main(argv=None):
    """Runs the benchmark, prints its report and returns its figures."""
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--voxtrel", default="build/voxtrel")
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--bitrate", type=int, default=2000)
    args = parser.parse_args(argv)
    for tool in ("Xvfb", "xdpyinfo", "xterm", "ffmpeg"):
        if not shutil.which(tool):
            raise SystemExit("%s is not installed" % tool)
    become_subreaper()
    display = Display()
    work = tempfile.mkdtemp(prefix="screen_bench.")
    rows = []
    try:
        for name, fn in (("voxtrel", lambda s: run_voxtrel(os.path.abspath(args.voxtrel), display.name, s,
                                                            args.seconds, args.bitrate, work)),
                         ("ffmpeg", lambda s: run_ffmpeg(display.name, s, args.seconds, args.bitrate))):
            sink = Sink(False)
            try:
                cpu, rss = fn(sink)
            finally:
                sink.close()
            rows.append((name, cpu, rss, sink.bytes * 8 / 1000.0 / (args.seconds + SETTLE_S)))
    finally:
        display.close()
        shutil.rmtree(work, ignore_errors=True)
    print("screen %dx%d at %d/s to H.264 at %d kbit/s, %.0f s measured"
          % (WIDTH, HEIGHT, RATE, args.bitrate, args.seconds))
    print("%-9s %14s %12s %12s" % ("sender", "cpu s/media s", "peak RSS MB", "sent kbit/s"))
    for name, cpu, rss, rate in rows:
        print("%-9s %14.4f %12.1f %12.0f" % (name, cpu / args.seconds, rss, rate))
    vx, ff = rows
    print("ratio voxtrel/ffmpeg: cpu %.3f, peak RSS %.3f" % (vx[1] / ff[1], vx[2] / ff[2]))
    return sender_figures(rows, args.seconds)


if __name__ == "__main__":
    main()

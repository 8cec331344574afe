#!/usr/bin/env python3
"""Pushes the same file and compares voxtrel with ffmpeg (and GStreamer) in
one run.

Each sender pushes a 1280x720 30 fps H.264 clip (about 4 Mbit/s, video only)
in real time, either as plain RTP over UDP to a local sink (--mode udp) or
published over RTSP with interleaved TCP to a local RTSP server (--mode rtsp;
the GStreamer RTSP server of tests/peers, one fresh instance per sender). The
script reports CPU seconds per media second and peak resident memory of
each sender, and voxtrel's figures as ratios of ffmpeg's.

Cases (--case):
  copy       the clip's H.264 goes out unchanged (ffmpeg -c copy; GStreamer's
             rtspclientsink too in RTSP mode).
  transcode  both senders decode the clip, scale it to --size with the fast
             bilinear scaler and encode H.264 again at --bitrate kbit/s with
             voxtrel's encoder settings (libx264 ultrafast, zerolatency,
             Main profile, one thread, key frame every 30 pictures, no open
             GOPs, the same rate-control numbers). The decoder runs on one
             thread on both sides, as voxtrel's does. The size must differ
             from 1280x720, else voxtrel passes the video through.
  loop       a 10 s clip played over and over for 60 s (about six passes),
             unchanged: voxtrel with loop_nums -1 and ffmpeg with -stream_loop
             -1. voxtrel also plays the clip once, and its CPU per second
             within that pass (no loop join in the window) is the baseline
             that the looped figure is compared with. CPU is counted over a
             window that leaves out each sender's start-up. --seconds is not
             used.

usage: bench/push_bench.py [--voxtrel build/voxtrel] [--seconds 20] [--mode udp|rtsp]
                           [--case copy|transcode|loop] [--size 960x540] [--bitrate 1000]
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


def sender_figures(rows, seconds):
    """Report rows (name, CPU seconds, peak RSS, ...) as the figures
    bench/all.py compares: CPU seconds per media second and peak RSS."""
    return [{"sender": name, "cpu": cpu / seconds, "rss": rss} for name, cpu, rss, *_ in rows]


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


def cpu_seconds(pid):
    """CPU time used so far by a running process, all its threads."""
    # The kernel's CPU clock of another process: MAKE_PROCESS_CPUCLOCK(pid,
    # CPUCLOCK_SCHED), nanosecond resolution, unlike the ticks of /proc.
    return time.clock_gettime(((~pid) << 3) | 2)


def cpu_in_window(pid, start, begin, end):
    """CPU seconds the process uses between start+begin and start+end."""
    time.sleep(max(0.0, start + begin - time.time()))
    first = cpu_seconds(pid)
    time.sleep(max(0.0, start + end - time.time()))
    return cpu_seconds(pid) - first


def make_clip(path, seconds):
    subprocess.run(
        ["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
         "testsrc2=size=1280x720:rate=30", "-t", str(seconds), "-c:v", "libx264",
         "-preset", "veryfast", "-b:v", "4M", "-maxrate", "4M", "-bufsize", "8M",
         "-g", "30", "-pix_fmt", "yuv420p", path],
        check=True)


def free_port():
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


class PeerServer:
    """A server script of tests/peers on a free port, ready once it prints READY."""

    def __init__(self, workdir, script, args, log_name, what):
        self.port = free_port()
        path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "peers", script)
        self.log = open(os.path.join(workdir, log_name % self.port), "w+")
        self.proc = subprocess.Popen(["/usr/bin/python3", path, "--port", str(self.port)] + args,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.time() + 60
        while time.time() < deadline:
            self.log.seek(0)
            if "READY" in self.log.read():
                return
            time.sleep(0.1)
        raise SystemExit("the %s did not start" % what)

    def close(self):
        self.proc.terminate()
        self.proc.wait()
        self.log.close()


class RtspServer(PeerServer):
    """The GStreamer RTSP server that accepts publishing, on a free port."""

    def __init__(self, workdir, streams=1):
        super().__init__(workdir, "rtsp_record_server.py", ["--streams", str(streams)], "server-%d.log",
                         "RTSP server")

    def url(self):
        return "rtsp://127.0.0.1:%d/live" % self.port


# The encoder settings voxtrel applies to H.264 (media/video_encoder.cpp), in
# ffmpeg's option names, so that both senders do the same work.
X264_LIKE_VOXTREL = ["-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
                     "-x264-params", "log=-1:open-gop=0", "-threads", "1", "-profile:v", "main",
                     "-g", "30", "-r", "30", "-pix_fmt", "yuv420p",
                     "-qmin", "3", "-qmax", "31", "-qcomp", "0.5", "-qblur", "0.5",
                     "-b_qfactor", "1.25", "-b_qoffset", "1.25", "-i_qfactor", "-0.8", "-i_qoffset", "0"]

# voxtrel's H.264 decoder: one thread (the library default), fast and
# low-delay flags.
DECODER_LIKE_VOXTREL = ["-threads", "1", "-flags", "+low_delay+output_corrupt", "-flags2", "+fast"]


def ffmpeg_args(clip, case, size, bitrate):
    if case == "copy":
        return ["-re", "-i", clip, "-map", "0:v", "-c", "copy"]
    width, height = size
    return (["-filter_threads", "1"] + DECODER_LIKE_VOXTREL + ["-re", "-i", clip, "-map", "0:v",
            "-vf", "scale=%d:%d:flags=fast_bilinear" % (width, height)]
            + X264_LIKE_VOXTREL + ["-b:v", "%dk" % bitrate])


def ffmpeg_output(mode, sink):
    """ffmpeg's output options for the sink of a mode."""
    if mode == "udp":
        return ["-f", "rtp", "rtp://127.0.0.1:%d" % sink.port]
    return ["-f", "rtsp", "-rtsp_transport", "tcp", sink.url()]


def run_ffmpeg(clip, sink, mode, case="copy", size=None, bitrate=0):
    args = ["ffmpeg", "-nostdin", "-v", "error"] + ffmpeg_args(clip, case, size, bitrate)
    args += ffmpeg_output(mode, sink)
    start = time.time()
    # The RTP muxer prints the SDP on standard output.
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL)
    cpu, rss, _ = rusage_of(proc.pid)
    return cpu, rss, time.time() - start


def run_gstreamer(clip, sink):
    args = ["gst-launch-1.0", "-q", "filesrc", "location=" + clip, "!", "qtdemux", "!", "h264parse", "!",
            "rtspclientsink", "protocols=tcp", "location=" + sink.url()]
    start = time.time()
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    cpu, rss, _ = rusage_of(proc.pid)
    return cpu, rss, time.time() - start


def voxtrel_video(case, size, bitrate):
    if case == "copy":
        return "<video><codec>H264</codec></video>"
    return ("<video><codec>H264</codec><width>%d</width><height>%d</height><framerate>30</framerate>"
            "<bitrate>%d</bitrate></video>" % (size[0], size[1], bitrate))


def start_voxtrel(binary, clip, sink, mode, workdir, case, size, bitrate, loops):
    """Starts the daemon; returns its pid, the start time and its output file."""
    cfg = os.path.join(workdir, "bench.cfg")
    if mode == "udp":
        transfer = ("<mode>UDP</mode><ip>127.0.0.1</ip><vport>%d</vport><aport>%d</aport>"
                    % (sink.port, sink.port + 2))
    else:
        transfer = "<mode>RTSP</mode><rtspurl>%s</rtspurl>" % sink.url()
    with open(cfg, "w") as f:
        f.write("<config><log_enable>0</log_enable><loop_nums>%d</loop_nums>"
                "<pusher><src>%s</src><transfer>%s</transfer>"
                "%s</pusher></config>" % (loops, clip, transfer, voxtrel_video(case, size, bitrate)))
    return launch_voxtrel(binary, cfg, workdir)


def launch_voxtrel(binary, cfg, workdir):
    """Starts the daemon on a written config; returns its pid, the start
    time and its output file."""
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
    if not pid:
        raise SystemExit("voxtrel did not start")
    return pid, start, out_path


def wait_pusher_end(out_path, timeout):
    # The pusher prints "end pusher" once the file has played.
    deadline = time.time() + timeout
    while time.time() < deadline:
        with open(out_path) as f:
            if "end pusher" in f.read():
                return
        time.sleep(0.05)


def run_voxtrel(binary, clip, sink, mode, workdir, case="copy", size=None, bitrate=0):
    pid, start, out_path = start_voxtrel(binary, clip, sink, mode, workdir, case, size, bitrate, 1)
    wait_pusher_end(out_path, 600)
    elapsed = time.time() - start
    os.kill(pid, signal.SIGTERM)
    cpu, rss, _ = rusage_of(pid)
    return cpu, rss, elapsed


# The loop case: a clip of LOOP_CLIP_S seconds pushed for LOOP_PUSH_S seconds.
# CPU is counted from LOOP_SETTLE_S after the start, past each sender's
# start-up; the unlooped baseline stops a second before its single pass ends.
LOOP_CLIP_S = 10
LOOP_PUSH_S = 60
LOOP_SETTLE_S = 2


def run_voxtrel_window(binary, clip, sink, mode, workdir, loops, window):
    pid, start, _ = start_voxtrel(binary, clip, sink, mode, workdir, "copy", None, 0, loops)
    cpu = cpu_in_window(pid, start, LOOP_SETTLE_S, LOOP_SETTLE_S + window)
    os.kill(pid, signal.SIGTERM)
    _, rss, _ = rusage_of(pid)
    return cpu, rss, window


def run_ffmpeg_looped(clip, sink, mode):
    args = ["ffmpeg", "-nostdin", "-v", "error", "-stream_loop", "-1", "-re", "-i", clip, "-map", "0:v",
            "-c", "copy", "-t", str(LOOP_PUSH_S + LOOP_SETTLE_S + 5)]
    args += ffmpeg_output(mode, sink)
    start = time.time()
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL)
    cpu = cpu_in_window(proc.pid, start, LOOP_SETTLE_S, LOOP_SETTLE_S + LOOP_PUSH_S)
    proc.send_signal(signal.SIGTERM)
    _, rss, _ = rusage_of(proc.pid)
    return cpu, rss, LOOP_PUSH_S


def run_loop_case(binary, mode, work):
    clip = os.path.join(work, "clip.mp4")
    make_clip(clip, LOOP_CLIP_S)
    once = LOOP_CLIP_S - LOOP_SETTLE_S - 1
    senders = [
        ("ffmpeg -stream_loop -1", lambda s: run_ffmpeg_looped(clip, s, mode)),
        ("voxtrel looped", lambda s: run_voxtrel_window(binary, clip, s, mode, work, -1, LOOP_PUSH_S)),
        ("voxtrel one pass", lambda s: run_voxtrel_window(binary, clip, s, mode, work, 1, once)),
    ]
    rows = []
    for name, fn in senders:
        sink = Sink(tcp=False) if mode == "udp" else RtspServer(work)
        cpu, rss, window = fn(sink)
        sink.close()
        rows.append((name, cpu, rss, window))
    print("loop: a %d s 1280x720 clip, %d s windows from %d s after the start (one pass: %d s)"
          % (LOOP_CLIP_S, LOOP_PUSH_S, LOOP_SETTLE_S, once))
    print("%-22s %12s %12s %8s" % ("sender", "cpu ms/s", "peak RSS MB", "window s"))
    for name, cpu, rss, window in rows:
        print("%-22s %12.2f %12.1f %8d" % (name, cpu * 1000.0 / window, rss, window))
    ff, looped, single = (r[1] / r[3] for r in rows)
    print("voxtrel looped / one pass: cpu %.3f" % (looped / single))
    print("voxtrel looped / ffmpeg looped: cpu %.3f" % (looped / ff))


def parse_size(text):
    try:
        width, height = (int(v) for v in text.lower().split("x"))
    except ValueError:
        raise argparse.ArgumentTypeError("expected WIDTHxHEIGHT, e.g. 960x540")
    if width <= 0 or height <= 0 or width % 2 or height % 2:
        raise argparse.ArgumentTypeError("width and height must be positive and even")
    return width, height


def main(argv=None):
    """Runs the benchmark, prints its report and returns its figures."""
    ap = argparse.ArgumentParser(description=__doc__.split("\nusage:")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--voxtrel", default=os.path.join(os.path.dirname(__file__), "..", "build", "voxtrel"))
    ap.add_argument("--seconds", type=int, default=20)
    ap.add_argument("--mode", default="udp", choices=["udp", "rtsp"])
    ap.add_argument("--case", default="copy", choices=["copy", "transcode", "loop"])
    ap.add_argument("--size", default="960x540", type=parse_size, help="transcode: output WIDTHxHEIGHT")
    ap.add_argument("--bitrate", type=int, default=1000, help="transcode: output kbit/s")
    args = ap.parse_args(argv)
    if args.case == "transcode" and args.size == (1280, 720):
        ap.error("--size must differ from the clip's 1280x720, else nothing is transcoded")

    become_subreaper()
    with tempfile.TemporaryDirectory() as work:
        if args.case == "loop":
            run_loop_case(os.path.abspath(args.voxtrel), args.mode, work)
            return []
        clip = os.path.join(work, "clip.mp4")
        make_clip(clip, args.seconds)
        case = (args.case, args.size, args.bitrate)
        senders = [("ffmpeg", lambda s: run_ffmpeg(clip, s, args.mode, *case)),
                   ("voxtrel", lambda s: run_voxtrel(os.path.abspath(args.voxtrel), clip, s, args.mode, work, *case))]
        if args.case == "copy" and args.mode == "rtsp" and shutil.which("gst-launch-1.0"):
            senders.append(("gstreamer", lambda s: run_gstreamer(clip, s)))
        rows = []
        for name, fn in senders:
            sink = Sink(tcp=False) if args.mode == "udp" else RtspServer(work)
            cpu, rss, wall = fn(sink)
            sink.close()
            # What reached the sink tells whether a sender really transcoded.
            received = getattr(sink, "bytes", None)
            rows.append((name, cpu, rss, wall, received))
        if args.case == "transcode":
            print("transcode 1280x720 -> %dx%d, %d kbit/s, decoder and encoder one thread each"
                  % (args.size[0], args.size[1], args.bitrate))
        print("%-9s %14s %12s %8s %12s" % ("sender", "cpu s/media s", "peak RSS MB", "wall s", "recv kbit/s"))
        for name, cpu, rss, wall, received in rows:
            rate = "%12.0f" % (received * 8 / 1000.0 / args.seconds) if received is not None else "%12s" % "-"
            print("%-9s %14.4f %12.1f %8.1f %s" % (name, cpu / args.seconds, rss, wall, rate))
        ff, vx = rows[0], rows[1]
        print("ratio voxtrel/ffmpeg: cpu %.3f, peak RSS %.3f" % (vx[1] / ff[1], vx[2] / ff[2]))
        for other in rows[2:]:
            print("ratio voxtrel/%s: cpu %.3f, peak RSS %.3f" % (other[0], vx[1] / other[1], vx[2] / other[2]))
        return sender_figures(rows, args.seconds)


if __name__ == "__main__":
    main()

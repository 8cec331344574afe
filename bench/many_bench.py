#!/usr/bin/env python3
"""Many streams from one daemon against one ffmpeg process per stream.

For each N (default 1, 8, 32, 64) the script runs one voxtrel daemon with N
file pushers and then N `ffmpeg -re -stream_loop -1 -i clip -c copy -f rtp`
processes, one after the other in the same run. Every stream sends the same
1280x720 30 fps H.264 clip (2 Mbit/s, video only, looped) unchanged as plain
RTP over UDP to its own local port. After a settle period the CPU seconds
per media second of the whole daemon (all its threads) and of all ffmpeg
processes together are counted over the window, and the resident memory
(VmRSS, summed over the ffmpeg processes) is sampled at its end.

The report gives, per N and per sender, CPU per stream and RSS per stream;
voxtrel's CPU per stream at each N as a ratio of its own at N=1; and
voxtrel's total RSS as a ratio of the ffmpeg processes' total. The goal at
N=64: CPU per stream within 1.2x that at N=1, total RSS below 0.1x that of
64 ffmpeg processes.

Run as root (the daemon's pid file lock) in a private mount namespace with
its own /run, as bench/all.py does.

usage: bench/many_bench.py [--voxtrel build/voxtrel] [--seconds 15] [--settle 4] [--counts 1,8,32,64]
"""

import argparse
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import push_bench  # noqa: E402


def make_clip(path):
    subprocess.run(
        ["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30",
         "-t", "10", "-c:v", "libx264", "-preset", "veryfast", "-b:v", "2M", "-maxrate", "2M", "-bufsize", "4M",
         "-g", "30", "-pix_fmt", "yuv420p", path],
        check=True)


class Sinks:
    """N bound UDP sockets that are never read: the kernel drops what does
    not fit, and no sender sees a refused port."""

    def __init__(self, n):
        self.socks = []
        for _ in range(n):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.0.0.1", 0))
            self.socks.append(s)
        self.ports = [s.getsockname()[1] for s in self.socks]

    def close(self):
        for s in self.socks:
            s.close()


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def measure(pids, start, settle, seconds):
    """CPU seconds per media second of all `pids` over the window, and
    their summed RSS at its end."""
    time.sleep(max(0.0, start + settle - time.time()))
    first = sum(push_bench.cpu_seconds(p) for p in pids)
    t0 = time.time()
    time.sleep(seconds)
    cpu = sum(push_bench.cpu_seconds(p) for p in pids) - first
    elapsed = time.time() - t0
    return cpu / elapsed, sum(rss_mb(p) for p in pids)


def run_voxtrel(binary, clip, n, workdir, settle, seconds):
    sinks = Sinks(n)
    cfg = os.path.join(workdir, "many.cfg")
    pushers = "".join(
        "<pusher><name>s%d</name><src>%s</src><transfer><mode>UDP</mode><ip>127.0.0.1</ip><vport>%d</vport>"
        "</transfer><video><codec>H264</codec></video></pusher>" % (i, clip, port)
        for i, port in enumerate(sinks.ports))
    with open(cfg, "w") as f:
        f.write("<config><log_enable>0</log_enable><loop_nums>-1</loop_nums><max_pushers>%d</max_pushers>%s"
                "</config>" % (max(n, 2), pushers))
    pid, start, _ = push_bench.launch_voxtrel(binary, cfg, workdir)
    try:
        cpu, rss = measure([pid], start, settle, seconds)
        threads = len(os.listdir("/proc/%d/task" % pid))
    finally:
        os.kill(pid, signal.SIGTERM)
        push_bench.rusage_of(pid)
        sinks.close()
    return cpu, rss, threads


def run_ffmpeg(clip, n, settle, seconds):
    sinks = Sinks(n)
    start = time.time()
    procs = [subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-re", "-stream_loop", "-1", "-i", clip,
                               "-c", "copy", "-f", "rtp", "rtp://127.0.0.1:%d" % port],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
             for port in sinks.ports]
    try:
        cpu, rss = measure([p.pid for p in procs], start, settle, seconds)
    finally:
        for p in procs:
            p.send_signal(signal.SIGTERM)
        for p in procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        sinks.close()
    return cpu, rss


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\nusage:")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--voxtrel", default=os.path.join(HERE, "..", "build", "voxtrel"))
    ap.add_argument("--seconds", type=int, default=15, help="measured window per run")
    ap.add_argument("--settle", type=int, default=4, help="seconds from a start to the window")
    ap.add_argument("--counts", default="1,8,32,64")
    args = ap.parse_args(argv)
    counts = [int(c) for c in args.counts.split(",") if c.strip()]
    binary = os.path.abspath(args.voxtrel)
    push_bench.become_subreaper()
    rows = []
    with tempfile.TemporaryDirectory(prefix="many_bench.") as work:
        clip = os.path.join(work, "clip.mp4")
        make_clip(clip)
        for n in counts:
            vcpu, vrss, threads = run_voxtrel(binary, clip, n, work, args.settle, args.seconds)
            fcpu, frss = run_ffmpeg(clip, n, args.settle, args.seconds)
            rows.append((n, vcpu, vrss, threads, fcpu, frss))
            print("N=%d: voxtrel cpu %.4f/s rss %.1f MB threads %d; ffmpeg cpu %.4f/s rss %.1f MB"
                  % (n, vcpu, vrss, threads, fcpu, frss), flush=True)
    base = rows[0][1] / rows[0][0] if rows and rows[0][0] == 1 else None
    print("\n| N | voxtrel CPU/stream | ffmpeg CPU/stream | CPU ratio | vx CPU/stream vs N=1 | voxtrel RSS MB "
          "(per stream) | ffmpeg RSS MB (per stream) | RSS ratio | vx threads |")
    print("|---|---|---|---|---|---|---|---|---|")
    for n, vcpu, vrss, threads, fcpu, frss in rows:
        print("| %d | %.4f | %.4f | %.3f | %s | %.1f (%.2f) | %.1f (%.2f) | %.3f | %d |"
              % (n, vcpu / n, fcpu / n, vcpu / fcpu if fcpu else float("nan"),
                 "%.3f" % ((vcpu / n) / base) if base else "-", vrss, vrss / n, frss, frss / n,
                 vrss / frss if frss else float("nan"), threads))
    if not rows:
        return []
    n, vcpu, vrss, _, fcpu, frss = rows[-1]
    return [{"sender": "voxtrel", "cpu": vcpu / n, "rss": vrss},
            {"sender": "ffmpeg", "cpu": fcpu / n, "rss": frss}]


if __name__ == "__main__":
    if os.geteuid() == 0 and not os.environ.get("VOXTREL_BENCH_NS"):
        env = dict(os.environ, VOXTREL_BENCH_NS="1")
        sys.exit(subprocess.call(["unshare", "-m", "sh", "-c", 'mount -t tmpfs tmpfs /run && exec "$@"', "sh",
                                  sys.executable, os.path.abspath(__file__)] + sys.argv[1:], env=env))
    main()

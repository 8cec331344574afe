#!/usr/bin/env python3
"""Runs every benchmark case in one go and prints one table of voxtrel's
figures as ratios of ffmpeg's and GStreamer's, each measured in the same run
as voxtrel's.

Cases: copy over UDP and over RTSP/TCP and transcode (push_bench.py), relay
RTSP (relay_bench.py), relay Motion JPEG (mjpeg_bench.py), relay RTMP
(rtmp_bench.py), relay SRT (srt_bench.py), screen capture
(screen_bench.py) and 64 file pushers in one daemon against 64 ffmpeg
processes (many_bench.py, figures per stream). Each benchmark prints its own report as it goes; the
table at the end has, per case and per other program, CPU seconds per media
second and peak RSS of voxtrel divided by the other's, and for the relays
the added latency, p50 and p99, as voxtrel's ms / the other's ms.

Run as root (the relays capture loopback with tshark); the daemon's pid file
lock is kept apart from any other daemon on the machine by running the whole
set in a private mount namespace with its own /run (done here unless
VOXTREL_BENCH_NS is set).

usage: bench/all.py [--voxtrel build/voxtrel] [--seconds 20] [--settle S] [--only CASE,...]
"""

import argparse
import math
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import many_bench  # noqa: E402
import mjpeg_bench  # noqa: E402
import push_bench  # noqa: E402
import relay_bench  # noqa: E402
import rtmp_bench  # noqa: E402
import screen_bench  # noqa: E402
import srt_bench  # noqa: E402


def cases(args):
    """(name, function returning the figures of one benchmark run)."""
    common = ["--voxtrel", args.voxtrel, "--seconds", str(args.seconds)]
    settle = ["--settle", str(args.settle)] if args.settle is not None else []
    return [
        ("copy UDP", lambda: push_bench.main(common + ["--mode", "udp", "--case", "copy"])),
        ("copy RTSP", lambda: push_bench.main(common + ["--mode", "rtsp", "--case", "copy"])),
        ("transcode UDP", lambda: push_bench.main(common + ["--mode", "udp", "--case", "transcode"])),
        ("relay RTSP", lambda: relay_bench.main(common + settle)),
        ("relay MJPEG", lambda: mjpeg_bench.main(common + settle)),
        ("relay RTMP", lambda: rtmp_bench.main(common + settle)),
        ("relay SRT", lambda: srt_bench.main(common + settle)),
        ("screen", lambda: screen_bench.main(common)),
        # Per stream at N=64 (the table's figures); the run at N=1 is the
        # baseline its report compares with.
        ("many 64", lambda: many_bench.main(["--voxtrel", args.voxtrel, "--seconds", str(args.seconds),
                                             "--counts", "1,64"])),
    ]


def ratio(a, b):
    if a is None or b is None or b == 0 or math.isnan(a) or math.isnan(b):
        return "-"
    return "%.3f" % (a / b)


def latency(vx, other, key):
    a, b = vx.get(key), other.get(key)
    if a is None or b is None or math.isnan(a) or math.isnan(b):
        return "-"
    return "%.2f / %.2f" % (a, b)


def table(results):
    head = ("case", "vs", "CPU ratio", "RSS ratio", "p50 ms vx / other", "p99 ms vx / other")
    rows = []
    for name, figures, error in results:
        if error:
            rows.append((name, "-", "failed: " + error, "", "", ""))
            continue
        by = {f["sender"]: f for f in figures}
        vx = by.get("voxtrel")
        for other in (f for f in figures if f["sender"] != "voxtrel"):
            rows.append((name, other["sender"], ratio(vx["cpu"], other["cpu"]), ratio(vx["rss"], other["rss"]),
                         latency(vx, other, "p50"), latency(vx, other, "p99")))
    w = [max(len(str(r[i])) for r in rows + [head]) for i in range(len(head))]
    line = lambda r: "| " + " | ".join(str(c).ljust(w[i]) for i, c in enumerate(r)) + " |"  # noqa: E731
    print(line(head))
    print("|" + "|".join("-" * (x + 2) for x in w) + "|")
    for r in rows:
        print(line(r))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\nusage:")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--voxtrel", default=os.path.join(HERE, "..", "build", "voxtrel"))
    ap.add_argument("--seconds", type=int, default=20, help="media seconds / measured window of each case")
    ap.add_argument("--settle", type=int, default=None, help="relays: seconds from a start to the window "
                    "(default: each benchmark's own)")
    ap.add_argument("--only", default="", help="comma-separated case names to run (default: all)")
    args = ap.parse_args()
    args.voxtrel = os.path.abspath(args.voxtrel)

    if os.geteuid() == 0 and not os.environ.get("VOXTREL_BENCH_NS"):
        env = dict(os.environ, VOXTREL_BENCH_NS="1")
        return subprocess.call(["unshare", "-m", "sh", "-c", 'mount -t tmpfs tmpfs /run && exec "$@"', "sh",
                                sys.executable, os.path.abspath(__file__)] + sys.argv[1:], env=env)

    wanted = {c.strip() for c in args.only.split(",") if c.strip()}
    results = []
    start = time.time()
    for name, run in cases(args):
        if wanted and name not in wanted:
            continue
        print("\n=== %s" % name, flush=True)
        try:
            results.append((name, run() or [], None))
        except (Exception, SystemExit) as e:  # one case failing leaves the others' figures
            print("%s failed: %s" % (name, e), flush=True)
            results.append((name, [], str(e) or type(e).__name__))
    print("\n=== all cases, %d s each, %.0f s in all; ratios are voxtrel's figure / the other's "
          "(below 1: voxtrel uses less)" % (args.seconds, time.time() - start))
    table(results)
    return 1 if any(error for _, _, error in results) else 0


if __name__ == "__main__":
    sys.exit(main())

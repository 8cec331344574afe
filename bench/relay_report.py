"""What the relay benchmarks share: their options, starting a relay
(ffmpeg or voxtrel) and measuring it over the window, capturing loopback,
matching the slices a relay passed on with the ones its source sent, and
the table they print."""

import argparse
import json
import os
import signal
import subprocess
import time

from push_bench import cpu_in_window, launch_voxtrel, rusage_of


# The settle of the relays of sources the daemon waits on before it opens
# the transfer (RTMP, SRT).
SETTLE_HELP = ("seconds from a relay's start to the window: past the 5 s the daemon "
               "waits before it opens the transfer for such a source, and the target's set-up")


def relay_options(doc, settle, settle_help="seconds from a relay's start to the window"):
    """The options every relay benchmark takes (--voxtrel, --seconds,
    --settle), described by the module's doc up to its usage line."""
    ap = argparse.ArgumentParser(description=doc.split("\nusage:")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--voxtrel", default=os.path.join(os.path.dirname(__file__), "..", "build", "voxtrel"))
    ap.add_argument("--seconds", type=int, default=20, help="length of the measured window")
    ap.add_argument("--settle", type=int, default=settle, help=settle_help)
    return ap


def start_program(args):
    """Starts a relay program such as ffmpeg; its pid and start time."""
    start = time.time()
    return subprocess.Popen(args, stdout=subprocess.DEVNULL).pid, start


def start_voxtrel_relay(binary, source_url, target_url, work, video="<codec>H264</codec>",
                        audio="<codec>AAC</codec>"):
    """The daemon relaying source_url to the RTSP server at target_url with
    the inner XML of its <video> and <audio> elements (None: no <audio>);
    its pid and start time."""
    cfg = os.path.join(work, "relay.cfg")
    with open(cfg, "w") as f:
        f.write("<config><log_enable>0</log_enable><pusher><src>%s</src>"
                "<transfer><mode>RTSP</mode><rtspurl>%s</rtspurl></transfer>"
                "<video>%s</video>%s</pusher></config>"
                % (source_url, target_url, video, "" if audio is None else "<audio>%s</audio>" % audio))
    pid, start, _ = launch_voxtrel(binary, cfg, work)
    return pid, start


def wait_for_window(start, settle):
    """Sleeps until half a second before the window, when a capture that
    starts then is under way."""
    time.sleep(max(0.0, start + settle - 0.5 - time.time()))


def measure(pid, start, settle, seconds, capture=None):
    """The relay's CPU seconds over the window, then the capture ended and
    the relay stopped; (CPU seconds, peak RSS MB)."""
    cpu = cpu_in_window(pid, start, settle, settle + seconds)
    if capture is not None:
        capture.close()
    os.kill(pid, signal.SIGTERM)
    _, rss, _ = rusage_of(pid)
    return cpu, rss


class Capture:
    """tshark on loopback, on TCP ports and UDP ports, into a file of the
    work directory; `wait` seconds given to it to start."""

    def __init__(self, workdir, name, tcp_ports, udp_ports=(), wait=0.0):
        self.path = os.path.join(workdir, name + ".pcapng")
        filt = " or ".join(["udp port %d" % p for p in udp_ports] + ["tcp port %d" % p for p in tcp_ports])
        self.proc = subprocess.Popen(["tshark", "-q", "-i", "lo", "-f", filt, "-w", self.path],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if wait:
            time.sleep(wait)

    def close(self):
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait()


def percentile(values, p):
    if not values:
        return float("nan")
    return values[min(len(values) - 1, int(round(p / 100.0 * (len(values) - 1))))]


def match_delays(source, target):
    """Per slice the relay passed on: its time at the target minus the time
    the source sent the slice with the same key, in ms, sorted. Keys the
    source sent more than once are left out, so that no slice is matched
    with another one's time. source, target: (time, key) lists."""
    first = {}
    for when, key in source:
        first[key] = when if key not in first else None
    delays = []
    for when, key in target:
        sent = first.get(key)
        if sent is not None and sent <= when:
            delays.append((when - sent) * 1000.0)
    return sorted(delays)


def decoded_at(server):
    """Buffers the recording server (tests/peers) decoded per announced
    stream, from the summary it logs when the session ends; it tells that
    a relay carried the audio too."""
    summary = {}
    with open(server.log.name) as f:
        for line in f:
            if " SUMMARY " in line:
                summary = json.loads(line.split(" SUMMARY ", 1)[1])
    return summary.get("decoded", {})


def print_report(title, rows, seconds):
    """rows: (name, cpu seconds, peak RSS MB, sorted delays ms, slices at the
    target[, buffers decoded by the target per stream]); the first row is
    ffmpeg's, the second voxtrel's."""
    print(title)
    print("%-9s %14s %12s %10s %10s %14s" % ("relay", "cpu s/media s", "peak RSS MB", "p50 ms", "p99 ms",
                                             "slices matched"))
    for name, cpu, rss, delays, sent, *_ in rows:
        print("%-9s %14.4f %12.1f %10.2f %10.2f %8d/%-5d" % (name, cpu / seconds, rss, percentile(delays, 50),
                                                            percentile(delays, 99), len(delays), sent))
    ff, vx = rows[0], rows[1]
    print("ratio voxtrel/ffmpeg: cpu %.3f, peak RSS %.3f" % (vx[1] / ff[1], vx[2] / ff[2]))
    for name, *_, decoded in (row for row in rows if len(row) > 5):
        print("%s: decoded by the target per stream (whole session): %s"
              % (name, ", ".join("%s %d" % item for item in sorted(decoded.items())) or "nothing"))


def figures(rows, seconds):
    """The rows of print_report as the figures bench/all.py compares: per
    relay CPU seconds per media second, peak RSS MB, added latency p50/p99 ms."""
    return [{"sender": name, "cpu": cpu / seconds, "rss": rss, "p50": percentile(delays, 50),
             "p99": percentile(delays, 99)} for name, cpu, rss, delays, *_ in rows]

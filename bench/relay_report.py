"""What the relay benchmarks share: matching the slices a relay passed on
with the ones its source sent, and the table they print."""

import json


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

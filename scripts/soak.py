#!/usr/bin/python3
"""Soak test of the real daemon: two pushers stream for MINUTES while their
target servers are restarted every 60 s.

  pusher 1: a looped file (H.264 + audio) published over RTSP/TCP with SRTP to
            a small recording server started by this script (--serve), which
            checks every RTP packet's SRTP authentication tag against the key
            announced in the SDP;
  pusher 2: a relay of the live H.264 + AAC camera of tests/peers/
            rtsp_play_server.py to the GStreamer recording server of
            tests/peers/rtsp_record_server.py.

Measured from the daemon's status endpoint (/metrics) and /proc:
  recovery  every restart is followed, within RECOVERY_S, by the pusher
            streaming again (state "streaming", one more reconnect, packet
            counters growing), and every server instance received media;
  memory    VmRSS, sampled every 10 s, grows less than 1 MB from the end of the
            warm-up (the first five minutes, the first two minutes in runs
            shorter than 20 minutes) to the end, compared at the same phase of a cycle;
  fds, threads  the same count at each phase of every cycle after warm-up
            (phases from RECOVERY_S after the restart on).

Prints a summary table and exits 1 when a criterion fails. Loopback only;
every process it starts is stopped by its pid. Run it through scripts/soak.sh,
which gives the daemon a private /run.

usage: scripts/soak.py [--minutes 60] [--voxtrel build/voxtrel] [--keep DIR]
"""

import argparse
import base64
import hashlib
import hmac
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
PEERS = os.path.join(ROOT, "tests", "peers")
CYCLE_S = 60
SAMPLE_S = 10
RECOVERY_S = 20
RECONN_S = 2
RSS_BOUND_KB = 1024


# ----------------------------------------------------------------------------
# The SRTP recording server (a child process of this script).

def srtp_auth_key(master_key, master_salt):
    """The SRTP session authentication key (AES-CM key derivation, label 1)."""
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    x = bytearray(master_salt)
    x[7] ^= 0x01
    iv = bytes(x) + b"\x00\x00"
    enc = Cipher(algorithms.AES(master_key), modes.CTR(iv)).encryptor()
    return enc.update(b"\x00" * 20) + enc.finalize()


class SrtpCheck:
    """Checks the 80-bit HMAC-SHA1 tag of SRTP packets, following the
    rollover counter as sequence numbers wrap."""

    def __init__(self, inline):
        material = base64.b64decode(inline)
        self.key = srtp_auth_key(material[:16], material[16:30])
        self.roc = 0
        self.last_seq = None

    def ok(self, packet):
        if len(packet) < 12 + 10:
            return False
        seq = int.from_bytes(packet[2:4], "big")
        roc = self.roc + 1 if self.last_seq is not None and seq < self.last_seq and self.last_seq - seq > 0x8000 else self.roc
        body, tag = packet[:-10], packet[-10:]
        mac = hmac.new(self.key, body + roc.to_bytes(4, "big"), hashlib.sha1).digest()[:10]
        if not hmac.compare_digest(mac, tag):
            return False
        self.roc, self.last_seq = roc, seq
        return True


def serve(port, summary):
    """Accepts publishing over interleaved TCP (UDP is refused with 461) and
    counts the RTP per channel, SRTP-checked where the SDP gives a key."""
    try:
        import cryptography  # noqa: F401
        can_check = True
    except ImportError:
        can_check = False
    state = {"connections": 0, "records": 0, "rtp": 0, "rtcp": 0, "srtp_ok": 0, "srtp_bad": 0,
             "srtp_checked": can_check}
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))

    def write():
        with open(summary + ".tmp", "w") as f:
            json.dump(state, f)
        os.replace(summary + ".tmp", summary)

    lsock = socket.socket()
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", port))
    lsock.listen(4)
    lsock.settimeout(0.2)
    print("READY", flush=True)
    conns = {}  # socket -> [buffer, checks by channel, pending setups]
    last_write = 0.0
    import select
    # Bounded: ends with the soak that started it, or after a day at most.
    parent, deadline = os.getppid(), time.time() + 86400
    while not stop and os.getppid() == parent and time.time() < deadline:
        try:
            c, _ = lsock.accept()
            c.setblocking(False)
            conns[c] = [b"", {}, []]
            state["connections"] += 1
        except (socket.timeout, BlockingIOError, InterruptedError):
            pass
        if conns:
            readable, _, _ = select.select(list(conns), [], [], 0.05)
            for c in readable:
                try:
                    data = c.recv(1 << 16)
                except OSError:
                    data = b""
                if not data:
                    c.close()
                    del conns[c]
                    continue
                conns[c][0] += data
                conns[c][0] = handle(c, conns[c], state)
        if time.time() - last_write > 1.0:
            write()
            last_write = time.time()
    write()
    for c in conns:
        c.close()
    lsock.close()


def handle(conn, entry, state):
    buf, checks, setups = entry
    while buf:
        if buf[0] == 0x24:
            if len(buf) < 4:
                break
            ch, n = buf[1], int.from_bytes(buf[2:4], "big")
            if len(buf) < 4 + n:
                break
            packet, buf = buf[4:4 + n], buf[4 + n:]
            if ch % 2:
                state["rtcp"] += 1
                continue
            state["rtp"] += 1
            check = checks.get(ch)
            if check:
                state["srtp_ok" if check.ok(packet) else "srtp_bad"] += 1
            continue
        end = buf.find(b"\r\n\r\n")
        if end < 0:
            break
        head = buf[:end].decode("latin-1")
        length = int((re.search(r"(?im)^content-length:\s*(\d+)", head) or [0, 0])[1])
        if len(buf) < end + 4 + length:
            break
        body, buf = buf[end + 4:end + 4 + length].decode("latin-1"), buf[end + 4 + length:]
        answer(conn, head, body, checks, setups, state)
    return buf


def answer(conn, head, body, checks, setups, state):
    method = head.split(" ", 1)[0]
    cseq = (re.search(r"(?im)^cseq:\s*(\d+)", head) or [0, "0"])[1]
    extra = ""
    code = "200 OK"
    if method == "OPTIONS":
        extra = "Public: OPTIONS, ANNOUNCE, SETUP, RECORD, TEARDOWN, GET_PARAMETER\r\n"
    elif method == "ANNOUNCE":
        # One key per m= line, in order; SETUPs map them to channels.
        setups[:] = [m for m in re.findall(r"a=crypto:\d+ \S+ inline:([A-Za-z0-9+/=]+)", body)]
    elif method == "SETUP":
        transport = (re.search(r"(?im)^transport:\s*(.*)$", head) or [0, ""])[1].strip()
        m = re.search(r"interleaved=(\d+)", transport)
        if not m:
            code = "461 Unsupported Transport"
        else:
            if setups and state["srtp_checked"]:
                checks[int(m[1])] = SrtpCheck(setups.pop(0))
            extra = "Transport: %s\r\n" % transport
    elif method == "RECORD":
        state["records"] += 1
    if method != "OPTIONS":
        extra += "Session: 5150;timeout=60\r\n"
    conn.sendall(("RTSP/1.0 %s\r\nCSeq: %s\r\n%s\r\n" % (code, cseq, extra)).encode())


# ----------------------------------------------------------------------------
# The soak itself.

def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def stop_pid(pid, timeout=10.0):
    """SIGTERM, then SIGKILL after `timeout`; reaps it when it is our child."""
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            if os.waitpid(pid, os.WNOHANG)[0] == pid:
                return
        except ChildProcessError:
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                return
        time.sleep(0.05)
    try:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    except (ProcessLookupError, ChildProcessError):
        pass


class Server:
    """A server child process on a fixed port, ready once it prints READY;
    restartable, keeping what each instance received."""

    def __init__(self, work, name, argv, summary_of):
        self.work, self.name, self.argv, self.summary_of = work, name, argv, summary_of
        self.instances = []  # per instance: its summary (after its stop)
        self.proc = None
        self.started_at = 0.0

    def start(self):
        n = len(self.instances) + 1
        self.summary = os.path.join(self.work, "%s-%d.json" % (self.name, n))
        self.log = open(os.path.join(self.work, "%s-%d.out" % (self.name, n)), "w+")
        self.proc = subprocess.Popen(self.argv + ["--summary", self.summary], stdout=self.log,
                                     stderr=subprocess.STDOUT)
        deadline = time.time() + 30
        while time.time() < deadline:
            self.log.seek(0)
            if "READY" in self.log.read():
                self.started_at = time.time()
                return
            time.sleep(0.05)
        raise SystemExit("the %s server did not start" % self.name)

    def stop(self):
        if not self.proc:
            return
        stop_pid(self.proc.pid)
        self.log.close()
        try:
            with open(self.summary) as f:
                self.instances.append(self.summary_of(json.load(f)))
        except (OSError, ValueError):
            self.instances.append({"rtp": 0})
        self.proc = None

    def restart(self):
        self.stop()
        self.start()


def make_clip(path):
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=size=320x240:rate=25", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000",
                    "-t", "10", "-g", "25", "-bf", "0", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                    "-c:a", "aac", "-shortest", path], check=True)


def config(clip, srtp_port, camera_port, record_port, status_port):
    return ("<config><log_enable>1</log_enable><log_level>2</log_level><loop_nums>-1</loop_nums>"
            "<reconn_interval>%d</reconn_interval>"
            "<status><enable>1</enable><ip>127.0.0.1</ip><port>%d</port></status>"
            "<pusher><src>%s</src><transfer><mode>RTSP</mode><rtspurl>rtsp://127.0.0.1:%d/live</rtspurl>"
            "</transfer><video><codec>H264</codec></video>"
            "<audio><codec>G711A</codec><samplerate>8000</samplerate><channels>1</channels></audio>"
            "<srtp>1</srtp></pusher>"
            "<pusher><src>rtsp://127.0.0.1:%d/h264aac</src><src_transport>TCP</src_transport>"
            "<transfer><mode>RTSP</mode><rtspurl>rtsp://127.0.0.1:%d/live</rtspurl></transfer>"
            "<video><codec>H264</codec></video><audio><codec>AAC</codec></audio></pusher>"
            "</config>" % (RECONN_S, status_port, clip, srtp_port, camera_port, record_port))


METRIC = re.compile(r'^(\w+)\{([^}]*)\}\s+(\S+)$')


def scrape(port):
    """/metrics as {pusher: {"state": name, "reconnects": n, "packets": n}}."""
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=3) as r:
            text = r.read().decode()
    except OSError:
        return None
    out = {}
    for line in text.splitlines():
        m = METRIC.match(line)
        if not m:
            continue
        labels = dict(re.findall(r'(\w+)="([^"]*)"', m[2]))
        p = labels.get("pusher")
        if not p:
            continue
        rec = out.setdefault(p, {"state": "", "reconnects": 0, "packets": 0})
        value = float(m[3])
        if m[1] == "voxtrel_pusher_state" and value == 1:
            rec["state"] = labels.get("state", "")
        elif m[1] == "voxtrel_pusher_reconnects_total":
            rec["reconnects"] = int(value)
        elif m[1] == "voxtrel_pusher_packets_sent_total" and labels.get("medium") == "video":
            rec["packets"] = int(value)
    return out


def proc_sample(pid):
    with open("/proc/%d/status" % pid) as f:
        rss = int(re.search(r"VmRSS:\s+(\d+)", f.read())[1])
    return rss, len(os.listdir("/proc/%d/fd" % pid)), len(os.listdir("/proc/%d/task" % pid))


def start_daemon(binary, cfg, work):
    out = open(os.path.join(work, "voxtrel.out"), "w")
    subprocess.run([binary, "-c", cfg], stdout=out, stderr=subprocess.STDOUT, cwd=work, check=True, timeout=30)
    for _ in range(300):
        try:
            with open("/run/voxtrel.pid", "rb") as f:
                pid = int(f.read().split(b"\0")[0].split(b"\n")[0])
            os.kill(pid, 0)
            return pid
        except (OSError, ValueError):
            time.sleep(0.02)
    raise SystemExit("voxtrel did not start")


def soak(args, work):
    minutes = args.minutes
    warmup_s = 300 if minutes >= 20 else 120
    clip = os.path.join(work, "clip.mp4")
    make_clip(clip)
    srtp_port, camera_port, record_port, status_port = (free_port() for _ in range(4))
    py = "/usr/bin/python3"
    srtp = Server(work, "srtp", [py, os.path.abspath(__file__), "--serve", str(srtp_port)],
                  lambda s: {"rtp": s["rtp"], "ok": s["srtp_ok"], "bad": s["srtp_bad"],
                             "checked": s["srtp_checked"]})
    record = Server(work, "record", [py, os.path.join(PEERS, "rtsp_record_server.py"), "--port", str(record_port),
                                     "--streams", "2", "--protocols", "tcp"],
                    lambda s: {"rtp": sum(s.get("rtp", {}).values())})
    camera = Server(work, "camera", [py, os.path.join(PEERS, "rtsp_play_server.py"), "--port", str(camera_port),
                                     "--protocols", "tcp"], lambda s: {})
    # The play server takes no --summary: give it a wrapper-free argv.
    camera.start = lambda: _start_plain(camera)
    pid = None
    samples = []     # (t, phase index, cycle, rss kB, fds, threads)
    restarts = []    # per restart: {pusher: seconds to recover or None}
    try:
        camera.start()
        srtp.start()
        record.start()
        cfg = os.path.join(work, "soak.cfg")
        with open(cfg, "w") as f:
            f.write(config(clip, srtp_port, camera_port, record_port, status_port))
        pid = start_daemon(os.path.abspath(args.voxtrel), cfg, work)
        t0 = time.time()
        end = t0 + minutes * 60
        cycle = 0
        print("soak: %d min, daemon pid %d, work in %s" % (minutes, pid, work), flush=True)
        while time.time() < end - 1 and cycle < minutes + 1:
            cycle_start = t0 + cycle * CYCLE_S
            if cycle > 0:
                before = scrape(status_port) or {}
                srtp.restart()
                record.restart()
                restarts.append(wait_recovery(status_port, before, min(end, cycle_start + CYCLE_S)))
                print("cycle %d: restarted, recovery %s" % (cycle, restarts[-1]), flush=True)
            for k in range(CYCLE_S // SAMPLE_S):
                at = cycle_start + phase_offset(k)
                if at >= end:
                    break
                time.sleep(max(0.0, at - time.time()))
                try:
                    samples.append((at - t0, k, cycle) + proc_sample(pid))
                except OSError:
                    raise SystemExit("the daemon is gone")
            cycle += 1
            time.sleep(max(0.0, min(end, t0 + cycle * CYCLE_S) - time.time()))
        final = scrape(status_port) or {}
    finally:
        if pid:
            stop_pid(pid, 15)
        for s in (srtp, record, camera):
            s.stop()
    return report(minutes, warmup_s, samples, restarts, srtp.instances, record.instances, final)


def _start_plain(server):
    server.log = open(os.path.join(server.work, "camera.out"), "w+")
    server.summary = os.devnull
    server.proc = subprocess.Popen(server.argv, stdout=server.log, stderr=subprocess.STDOUT)
    deadline = time.time() + 30
    while time.time() < deadline:
        server.log.seek(0)
        if "READY" in server.log.read():
            return
        time.sleep(0.05)
    raise SystemExit("the camera server did not start")


def wait_recovery(port, before, limit):
    """Seconds until each pusher streams again after a restart of its target:
    state streaming, a reconnect more than before, video packets growing."""
    t = time.time()
    deadline = min(limit, t + RECOVERY_S)
    got = {}
    seen = {}
    while time.time() < deadline and len(got) < 2:
        now = scrape(port) or {}
        for p, rec in now.items():
            b = before.get(p, {"reconnects": 0, "packets": 0})
            if p in got or rec["state"] != "streaming" or rec["reconnects"] <= b["reconnects"]:
                continue
            # Two scrapes apart, the counter must have moved: really streaming.
            if p in seen and rec["packets"] > seen[p]:
                got[p] = round(time.time() - t, 1)
            seen.setdefault(p, rec["packets"])
        time.sleep(0.25)
    return {p: got.get(p) for p in ("1", "2")}


def phase_offset(k):
    """Seconds from a cycle's start (its restart) to its k-th sample."""
    return SAMPLE_S // 2 + k * SAMPLE_S


def report(minutes, warmup_s, samples, restarts, srtp_instances, record_instances, final):
    rows = []
    ok = True

    def row(name, measured, bound, passed):
        nonlocal ok
        ok = ok and passed
        rows.append((name, measured, bound, "PASS" if passed else "FAIL"))

    for p, what in (("1", "file, RTSP/TCP + SRTP"), ("2", "relay, RTSP/TCP")):
        times = [r.get(p) for r in restarts]
        good = [x for x in times if x is not None]
        row("recovery pusher %s (%s)" % (p, what), "%d/%d restarts, max %.1f s" % (len(good), len(times),
            max(good) if good else 0), "all within %d s" % RECOVERY_S, len(good) == len(times) and len(times) > 0)
    fed = [i for i in srtp_instances if i["rtp"] > 0]
    row("SRTP server instances fed", "%d/%d" % (len(fed), len(srtp_instances)), "all", len(fed) == len(srtp_instances))
    if srtp_instances and srtp_instances[0].get("checked"):
        good = sum(i["ok"] for i in srtp_instances)
        bad = sum(i["bad"] for i in srtp_instances)
        row("SRTP tags verified", "%d ok, %d bad" % (good, bad), "0 bad, >0 ok", bad == 0 and good > 0)
    fed = [i for i in record_instances if i["rtp"] > 0]
    row("relay target instances fed", "%d/%d" % (len(fed), len(record_instances)), "all",
        len(fed) == len(record_instances))
    states = ", ".join("%s %s" % (p, r["state"]) for p, r in sorted(final.items()))
    row("pushers at the end", states, "both streaming",
        len(final) == 2 and all(r["state"] == "streaming" for r in final.values()))

    after = [s for s in samples if s[0] >= warmup_s]
    phases = sorted({s[1] for s in after})
    if after:
        # RSS: same phase, first cycle after warm-up against the last one.
        last_phase = max(phases)
        at_phase = [s for s in after if s[1] == last_phase] or after
        growth = at_phase[-1][3] - at_phase[0][3]
        spread = max(s[3] for s in after) - min(s[3] for s in after)
        row("RSS growth after %d min" % (warmup_s // 60), "%+d kB (%d -> %d kB; spread of all samples %d kB)"
            % (growth, at_phase[0][3], at_phase[-1][3], spread), "< %d kB" % RSS_BOUND_KB, growth < RSS_BOUND_KB)
        # Phases inside the recovery window may catch a pusher still
        # reconnecting: shown, but judged only from RECOVERY_S on.
        judged = [k for k in phases if phase_offset(k) >= RECOVERY_S]
        for col, name in ((4, "fds"), (5, "threads")):
            per_phase = {k: sorted({s[col] for s in after if s[1] == k}) for k in phases}
            text = "; ".join("%ds%s: %s" % (phase_offset(k), "" if k in judged else " (not judged)",
                                             "/".join(map(str, v))) for k, v in per_phase.items())
            row("%s per cycle phase" % name, text, "one value per phase from %d s" % RECOVERY_S,
                all(len(per_phase[k]) == 1 for k in judged))
    else:
        row("samples after warm-up", "none", "some", False)

    print()
    print("soak summary: %d min, %d restarts of each target, warm-up %d min%s"
          % (minutes, len(restarts), warmup_s // 60, " (short run)" if minutes < 20 else ""))
    w = [max(len(r[i]) for r in rows + [("criterion", "measured", "bound", "result")]) for i in range(4)]
    fmt = "| %-*s | %-*s | %-*s | %-*s |"
    print(fmt % (w[0], "criterion", w[1], "measured", w[2], "bound", w[3], "result"))
    print("|" + "|".join("-" * (x + 2) for x in w) + "|")
    for r in rows:
        print(fmt % (w[0], r[0], w[1], r[1], w[2], r[2], w[3], r[3]))
    print()
    print("samples (s, phase, cycle, rss kB, fds, threads):")
    for s in samples:
        print("  %7.1f %d %3d %8d %4d %4d" % s)
    print("RESULT: %s" % ("PASS" if ok else "FAIL"))
    return 0 if ok else 1


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "--serve":
        port = int(sys.argv[2])
        summary = sys.argv[sys.argv.index("--summary") + 1]
        return serve(port, summary)
    ap = argparse.ArgumentParser(description=__doc__.split("\nusage:")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--minutes", type=int, default=60)
    ap.add_argument("--voxtrel", default=os.path.join(ROOT, "build", "voxtrel"))
    ap.add_argument("--keep", default=None, help="work directory to keep (logs, summaries)")
    args = ap.parse_args()
    if args.minutes < 2:
        ap.error("--minutes must be at least 2")
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
        return soak(args, args.keep)
    with tempfile.TemporaryDirectory(prefix="voxtrel-soak.") as work:
        return soak(args, work)


if __name__ == "__main__":
    sys.exit(main())

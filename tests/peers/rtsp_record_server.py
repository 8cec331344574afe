#!/usr/bin/python3
"""An RTSP server that accepts publishing (ANNOUNCE, SETUP, RECORD), built on
the GStreamer RTSP server library, for voxtrel's end-to-end tests.

Every announced stream is decoded; the server counts the decoded buffers and
the RTP packets per stream and writes them as JSON to --summary whenever a
session ends and when the server stops (SIGTERM or SIGINT).

  rtsp_record_server.py --port 8554 --path /live --streams 2 --summary out.json
      [--auth basic|digest] [--user U --password P] [--protocols tcp,udp]
      [--session-timeout SECONDS]
"""
import argparse
import json
import signal
import sys
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402
from gst_rtsp_auth import require_credentials  # noqa: E402

ap = argparse.ArgumentParser()
ap.add_argument("--port", default="8554")
ap.add_argument("--path", default="/live")
ap.add_argument("--streams", type=int, default=1, help="one branch per announced m= line")
ap.add_argument("--auth", choices=["none", "basic", "digest"], default="none")
ap.add_argument("--user", default="user")
ap.add_argument("--password", default="pass")
ap.add_argument("--protocols", default="tcp,udp")
ap.add_argument("--session-timeout", type=int, default=0)
ap.add_argument("--summary", default=None)
args = ap.parse_args()

Gst.init(None)
loop = GLib.MainLoop()
state = {"decoded": {}, "rtp": {}, "sessions": 0, "records": 0, "teardowns": 0}


def say(*words):
    print("[%.3f]" % time.time(), *words, flush=True)


def write_summary():
    say("SUMMARY", json.dumps(state))
    if args.summary:
        with open(args.summary + ".tmp", "w") as f:
            json.dump(state, f)
        import os
        os.replace(args.summary + ".tmp", args.summary)


branches = ["decodebin name=depay%d ! fakesink name=sink%d signal-handoffs=true sync=false async=false" % (i, i)
            for i in range(args.streams)]

server = GstRtspServer.RTSPServer()
server.set_address("127.0.0.1")
server.set_service(args.port)
factory = GstRtspServer.RTSPMediaFactory()
factory.set_transport_mode(GstRtspServer.RTSPTransportMode.RECORD)
factory.set_launch("( " + " ".join(branches) + " )")
factory.set_shared(False)
lower = 0
if "tcp" in args.protocols:
    lower |= GstRtsp.RTSPLowerTrans.TCP
if "udp" in args.protocols:
    lower |= GstRtsp.RTSPLowerTrans.UDP
factory.set_protocols(GstRtsp.RTSPLowerTrans(lower))


def count(table, name):
    table[name] = table.get(name, 0) + 1


def on_media_configure(_factory, media):
    pipeline = media.get_element()
    it = pipeline.iterate_recurse()
    while True:
        ok, element = it.next()
        if ok != Gst.IteratorResult.OK:
            break
        name = element.get_name()
        if name.startswith("depay"):
            def probe(_pad, _info, n=name):
                count(state["rtp"], n)
                return Gst.PadProbeReturn.OK
            element.get_static_pad("sink").add_probe(Gst.PadProbeType.BUFFER, probe)
        elif name.startswith("sink"):
            element.connect("handoff", lambda _s, _b, _p, n=name: count(state["decoded"], n))
    media.connect("unprepared", lambda _m: write_summary())


factory.connect("media-configure", on_media_configure)

if args.auth != "none":
    require_credentials(server, args.auth, args.user, args.password)
    role = Gst.Structure.from_string(
        "user, media.factory.access=(boolean)true, media.factory.construct=(boolean)true")[0]
    factory.add_role_from_structure(role)

server.get_mount_points().add_factory(args.path, factory)


def on_client(_server, client):
    state["sessions"] += 1

    def on_record(_c, _ctx):
        state["records"] += 1
        say("record")

    def on_teardown(_c, _ctx):
        state["teardowns"] += 1

    def on_new_session(_c, session):
        if args.session_timeout > 0:
            session.set_timeout(args.session_timeout)

    client.connect("record-request", on_record)
    client.connect("teardown-request", on_teardown)
    client.connect("new-session", on_new_session)


server.connect("client-connected", on_client)

if server.attach(None) == 0:
    say("attach failed")
    sys.exit(1)


def cleanup_sessions():
    # Expired sessions are only removed when somebody asks.
    server.get_session_pool().cleanup()
    return True


GLib.timeout_add_seconds(1, cleanup_sessions)
say("READY rtsp://127.0.0.1:%s%s" % (args.port, args.path))


def stop(*_):
    write_summary()
    loop.quit()


GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, stop)
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGINT, stop)
loop.run()

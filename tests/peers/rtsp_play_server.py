#!/usr/bin/python3
"""An RTSP server that serves live test streams for playing (DESCRIBE, SETUP,
PLAY), built on the GStreamer RTSP server library, for voxtrel's end-to-end
tests of its RTSP client.

Mounts (all 25 frames/s video, 320x240, from videotestsrc; audio from
audiotestsrc):
  /h264aac  H.264 (pt 96) and AAC 48000 Hz stereo (pt 97)
  /h265     H.265 (pt 96)
  /mjpeg    JPEG (pt 26)
  /mp4v     MPEG-4 Part 2 (pt 96), a 60 s clip from its start for each client
  /pcmu     G.711 mu-law 8000 Hz mono (pt 0)

  rtsp_play_server.py --port 8554 [--auth basic|digest] [--user U --password P]
      [--protocols tcp,udp,udp-mcast] [--multicast] [--mount PATH LAUNCH]...

--mount adds a shared mount of the caller's own pipeline (a GStreamer RTSP
server launch line with pay0, pay1, ...), e.g. for a benchmark's camera.

Prints "READY" once it listens, "connect" for each client connection, and
one line per request it serves.
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402
from gst_rtsp_auth import require_credentials  # noqa: E402

VIDEO = ("videotestsrc is-live=true pattern=ball ! "
         "video/x-raw,width=320,height=240,framerate=25/1,format=I420")
AUDIO = "audiotestsrc is-live=true wave=sine freq=440"
MOUNTS = {
    "/h264aac": "( %s ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 ! "
                "rtph264pay name=pay0 pt=96 config-interval=-1 "
                "%s ! audio/x-raw,rate=48000,channels=2 ! avenc_aac ! rtpmp4gpay name=pay1 pt=97 )"
                % (VIDEO, AUDIO),
    "/h265": "( %s ! x265enc tune=zerolatency speed-preset=ultrafast key-int-max=25 ! "
             "rtph265pay name=pay0 pt=96 config-interval=-1 )" % VIDEO,
    "/mjpeg": "( %s ! jpegenc quality=60 ! rtpjpegpay name=pay0 pt=26 )" % VIDEO,
    # The library's live pipelines never preroll with the libav encoders, so
    # MPEG-4 comes from a clip that ffmpeg makes at start (one per client).
    "/mp4v": "( filesrc location=%s ! qtdemux ! mpeg4videoparse config-interval=-1 ! rtpmp4vpay name=pay0 pt=96 )",
    "/pcmu": "( %s ! audio/x-raw,rate=8000,channels=1 ! mulawenc ! rtppcmupay name=pay0 pt=0 )" % AUDIO,
}

ap = argparse.ArgumentParser()
ap.add_argument("--port", default="8554")
ap.add_argument("--address", default="127.0.0.1")
ap.add_argument("--auth", choices=["none", "basic", "digest"], default="none")
ap.add_argument("--user", default="user")
ap.add_argument("--password", default="pass")
ap.add_argument("--protocols", default="tcp,udp")
ap.add_argument("--multicast", action="store_true", help="offer multicast from a pool on 239.255.42.x")
ap.add_argument("--mount", nargs=2, action="append", default=[], metavar=("PATH", "LAUNCH"))
args = ap.parse_args()

PROTOCOLS = {
    "tcp": GstRtsp.RTSPLowerTrans.TCP,
    "udp": GstRtsp.RTSPLowerTrans.UDP,
    "udp-mcast": GstRtsp.RTSPLowerTrans.UDP_MCAST,
}


def say(*words):
    print("[%.3f]" % time.time(), *words, flush=True)


def on_request(name):
    def handler(_client, ctx):
        uri = ctx.uri.abspath if ctx.uri else ""
        say(name, uri)
    return handler


def on_client(_server, client):
    # Refused requests never reach the request handlers: a line per
    # connection lets a test count a client's attempts.
    say("connect")
    for sig, name in (("describe-request", "describe"), ("setup-request", "setup"),
                      ("play-request", "play"), ("teardown-request", "teardown")):
        client.connect(sig, on_request(name))


workdir = tempfile.mkdtemp(prefix="rtsp-play-server.")
clip = os.path.join(workdir, "mp4v.mp4")
subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25",
                "-t", "60", "-c:v", "mpeg4", "-g", "25", "-q:v", "6", clip], check=True)
MOUNTS["/mp4v"] = MOUNTS["/mp4v"] % clip
MOUNTS.update(dict(args.mount))

Gst.init(None)
server = GstRtspServer.RTSPServer()
server.set_address(args.address)
server.set_service(args.port)
server.connect("client-connected", on_client)

protocols = GstRtsp.RTSPLowerTrans(0)
for p in args.protocols.split(","):
    protocols |= PROTOCOLS[p]

pool = None
if args.multicast:
    pool = GstRtspServer.RTSPAddressPool()
    pool.add_range("239.255.42.1", "239.255.42.20", 47000, 47999, 1)

for path, launch in MOUNTS.items():
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(launch)
    factory.set_shared(path != "/mp4v")
    factory.set_protocols(protocols)
    if pool:
        factory.set_address_pool(pool)
    if args.auth != "none":
        role = Gst.Structure.from_string(
            "user, media.factory.access=(boolean)true, media.factory.construct=(boolean)true")[0]
        factory.add_role_from_structure(role)
    server.get_mount_points().add_factory(path, factory)

if args.auth != "none":
    require_credentials(server, args.auth, args.user, args.password)

if server.attach(None) == 0:
    say("attach failed")
    sys.exit(1)
say("READY", " ".join("rtsp://%s:%s%s" % (args.address, args.port, p) for p in MOUNTS))
loop = GLib.MainLoop()
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGINT, loop.quit)
loop.run()
shutil.rmtree(workdir, ignore_errors=True)

"""What the GStreamer RTSP servers of tests/peers share: asking their
clients for one user's credentials (Basic or Digest), with the role
"user" their mounts grant. Imported after the script has required the
GStreamer versions it uses."""
from gi.repository import GstRtsp, GstRtspServer


def require_credentials(server, kind, user, password):
    """kind: "basic" or "digest"."""
    auth = GstRtspServer.RTSPAuth()
    token = GstRtspServer.RTSPToken()
    token.set_string("media.factory.role", "user")
    if kind == "basic":
        auth.add_basic(GstRtspServer.RTSPAuth.make_basic(user, password), token)
        auth.set_supported_methods(GstRtsp.RTSPAuthMethod.BASIC)
    else:
        auth.add_digest(user, password, token)
        auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
    server.set_auth(auth)

#pragma once
// The status endpoint of the daemon: /metrics and /status over HTTP, when
// the configuration enables it.

#include "app/status_render.h"

// What the pushers are doing right now.
StatusReport status_collect();

// Starts serving as the configuration says (nothing when the "status"
// element is absent or off). A port that cannot be listened on is logged
// and printed; the daemon runs on without the endpoint.
void status_endpoint_start();
// Stops serving; the port is closed when this returns.
void status_endpoint_stop();

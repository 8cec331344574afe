#pragma once
// Opening an agent's source: made from the agent's source text unless it was
// given one, opened, then prepared for the agent's media.

#include "pusher/rspua.h"

// Makes the agent's source from its text (unless it has one already) and
// opens it.
bool rtsp_parse_src(RSPUA* rua, const PusherConfig* config);
// Prepares the opened source for the agent's media.
bool rtsp_media_init(RSPUA* rua);

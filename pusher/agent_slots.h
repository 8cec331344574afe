#pragma once
// The agents of the pusher manager: building one for a pusher, starting and
// stopping its source thread, asking for its rebuild, and the slots the
// agents live in. The manager's own; exposed for tests.

#include "pusher/pusher_config.h"
#include "pusher/rspua.h"

// The two halves of rtsp_pusher_init: an agent with its source opened (null
// when it cannot start; the reason is logged), and starting its thread
// (false frees the agent).
RSPUA* rtsp_pusher_prepare(PusherConfig* config);
bool rtsp_pusher_launch(RSPUA* rua);

void rtsp_commit_reconn(RSPUA* rua);
bool rtsp_rua_start(RSPUA* rua);
void rtsp_rua_stop(RSPUA* rua);

RSPUA* rspua_get_idle_rua();
void rspua_free_rua(RSPUA* rua);
void rspua_set_used(RSPUA* rua);
int rspua_get_index(RSPUA* rua);
RSPUA* rspua_get_by_index(int index);

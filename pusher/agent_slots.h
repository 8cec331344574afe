#pragma once
// The agents of the pusher manager: building one for a pusher, starting and
// stopping its source thread, asking for its rebuild, and the slots the
// agents live in. The manager's own; exposed for tests.

#include "pusher/pusher_config.h"
#include "pusher/rspua.h"

#include <cstdint>

// Agents at a time, each in its own slot: one per pusher the largest
// max_pushers allows.
constexpr int kAgentCount = kMaxPushers;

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

// The pusher record of the agent in `slot` when it is still in use by run
// `run_id`; null when it was released since (a reload replaced it, or it was
// stopped).
PusherConfig* agent_run_config(int slot, uint32_t run_id);
// Stops and frees the agent in `slot`, or the one built from `config`, if
// there is one.
void stop_agent_in(int slot);
void stop_agent_of(const PusherConfig* config);
// Stops every agent (all of them first: each may still be sending), then
// frees them.
void stop_all_agents();
// Whether the relayed source of the agent built from `config` is connected
// right now: 1 or 0; -1 when there is no such agent or it relays nothing.
int agent_source_connected(const PusherConfig* config);

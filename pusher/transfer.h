#pragma once
// The output over which an agent's RTP goes: plain RTP over UDP or TCP, or
// an RTSP publication, chosen by the transfer mode.

#include "pusher/media_output.h"

struct RSPUA;

// Gives the agent fresh RTP identities and opens the output of its mode.
bool rtsp_transfer_open(RSPUA* rua);
// Closes the agent's output (its send threads have ended).
void rtsp_transfer_close(RSPUA* rua);

// Closes the per-medium sockets a plain output opened.
void close_media_sockets(RSPUA& rua);

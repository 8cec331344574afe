#pragma once
// The RTSP publishing transfer of an agent.

#include "pusher/rspua.h"

// Starts the client and waits until RECORD is accepted (true) or the agent
// stops (false).
bool rtsp_transfer_rtsp_open(RSPUA* rua);
// Tears the session down and releases the client.
void rtsp_transfer_rtsp_close(RSPUA* rua);

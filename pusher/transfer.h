#pragma once
// The transfer over which an agent's RTP goes: plain RTP over UDP or TCP,
// or an RTSP publication.

#include "pusher/rspua.h"

bool rtsp_transfer_open(RSPUA* rua);
void rtsp_transfer_close(RSPUA* rua);

#pragma once
// The one pipeline every source runs in: on the agent's source thread it
// opens the transfer, sets up the queues and send threads (and silence where
// configured audio is missing), runs the source, lets what is queued play
// out and tears everything down with the end-of-pusher lines.

#include "pusher/rspua.h"

// The source thread's entry; `arg` is the agent.
void* rtsp_media_source_thread(void* arg);

// Opens the agent's transfer; a failure is reported (once per distinct
// reason) and turned into a reconnect.
bool rtsp_media_open_transfer(RSPUA* rua, const char* who);

// The common end of every source thread: close the transfer, report the end
// and clear `source_thread`.
void rtsp_source_thread_end(RSPUA* rua, const char* who);

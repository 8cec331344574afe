#pragma once
// The one pipeline every source runs in: on the agent's source thread it
// opens the transfer, sets up the queues and send threads (and silence where
// configured audio is missing), runs the source, lets what is queued play
// out and tears everything down with the end-of-pusher lines.

#include "pusher/rspua.h"

// The body of the agent's source thread.
void run_source_pipeline(RSPUA* rua);

// Opens the agent's transfer; a failure is reported (once per distinct
// reason) and turned into a reconnect.
bool open_agent_transfer(RSPUA* rua, const char* who);

// The common end of every source thread: close the transfer and report the
// end.
void end_source_pipeline(RSPUA* rua, const char* who);

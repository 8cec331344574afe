#pragma once
// The one pipeline every source runs in: it opens and prepares the agent's
// source and puts what the source says it delivers into the agent (the one
// place that does); then, on the agent's source thread, it waits until the
// source is ready, opens the transfer, sets up the queues and send threads
// (and silence where configured audio is missing), runs the source, lets
// what is queued play out and tears everything down with the end-of-pusher
// lines.

#include "pusher/media_description.h"
#include "pusher/rspua.h"

class MediaLane;

// Opens the agent's source: the one the builder put in, else the one its
// source text names. The agent then has the source's kind and which media
// it has (their formats are still the configured ones). False
// (the source let go of) when it cannot be opened.
bool open_agent_source(RSPUA& rua);
// Prepares the opened source for the agent's configured media (`config`:
// the pusher's record, may be null); the agent then has the media the
// source delivers. False (the source let go of) when it delivers none of
// them.
bool prepare_agent_source(RSPUA& rua, const PusherConfig* config);

// The agent's media as a description, and the description put into the
// agent.
MediaDescription agent_media(const RSPUA& rua);
void apply_media(RSPUA& rua, const MediaDescription& media);

// The body of the agent's source thread.
void run_source_pipeline(RSPUA* rua);

// Opens the agent's transfer; a failure is reported (once per distinct
// reason) and turned into a reconnect.
bool open_agent_transfer(RSPUA* rua, const char* who);

// The common end of every source thread: close the transfer and report the
// end.
void end_source_pipeline(RSPUA* rua, const char* who);

// The send thread of `kind`: takes frames from the lane and sends them as
// RTP until a stop marker, the agent's stop or a failed send (reported to
// the agent's owner). Metadata makes its own frames.
void run_send_loop(RSPUA& rua, int kind, MediaLane& lane);

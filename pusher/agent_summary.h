#pragma once
// The lines that tell the user which pusher starts or ends, and how they
// name it.

#include "pusher/pusher_config.h"

// Prints the agent summary (source, protocol, target) to standard output,
// with any credentials inside URLs left out.
void print_agent_summary(const char* src, const PusherTransfer& transfer);

// The heading of those lines: "start pusher : " (`verb` "start"), followed
// by the pusher's quoted name when it has one.
void print_pusher_heading(const char* verb, const char* name);

// ` "lobby"` for a named pusher, "" for one without a name: put behind the
// word "pusher" in a log line, it leaves an unnamed pusher's line as it was.
struct QuotedName {
    char text[kMaxPusherName + 4];
};
QuotedName quoted_name(const char* name);

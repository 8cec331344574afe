#pragma once
// The lines that tell the user which pusher starts or ends.

#include "pusher/pusher_config.h"

// Prints the agent summary (source, protocol, target) to standard output,
// with any credentials inside URLs left out.
void print_agent_summary(const char* src, const PusherTransfer& transfer);

#pragma once
// The lines that tell the user which pusher starts or ends.

#include "pusher/rspua.h"

// Prints the agent summary (source, protocol, target) to standard output,
// with any credentials inside URLs left out.
void print_agent_summary(const RSPUA* rua);

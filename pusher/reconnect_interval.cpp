// The reconnect interval in force: one value written by the manager and read
// by any thread.

#include "pusher/reconnect_interval.h"

#include <atomic>

namespace {

std::atomic<int> g_reconn_interval { 0 };

} // namespace

int reconn_interval() { return g_reconn_interval.load(std::memory_order_relaxed); }

void set_reconn_interval(int seconds) { g_reconn_interval.store(seconds, std::memory_order_relaxed); }

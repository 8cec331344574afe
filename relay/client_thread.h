#pragma once
// Ending a client's own thread from its owner's.

#include <atomic>
#include <chrono>
#include <thread>

// Ends a thread that works on a connection: its blocking calls return once
// `shutdown` has shut the connection down. The shutdown is repeated while
// the thread runs, since it may be between connections when the first one
// comes. `done` is set by the thread as its last step.
template <class Shutdown>
void end_thread(std::thread& thread, const std::atomic<bool>& done, Shutdown shutdown)
{
    while (thread.joinable() && !done) {
        shutdown();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (thread.joinable()) {
        thread.join();
    }
}

#include "pusher/rspua.h"

#include "base/thread_start.h"
#include "pusher/media_lane.h"
#include "pusher/media_output.h"
#include "pusher/silence.h"

RSPUA::RSPUA() = default;

RSPUA::~RSPUA()
{
    running = false;
    {
        std::lock_guard<std::mutex> lock(source_thread_lock);
        join_thread(source_thread);
    }
    // The generator feeds the audio lane: it goes before the lanes.
    silence.reset();
    for (auto& lane : lanes) {
        lane.reset();
    }
}

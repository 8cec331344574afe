#include "pusher/media_lane.h"

#include "base/hqueue.h"
#include "base/log.h"
#include "base/sys_os.h"
#include "base/thread_start.h"
#include "rtp/rtp_agent.h"

#include <cstdlib>
#include <cstring>

void MediaLane::QueueDeleter::operator()(HQUEUE* q) const { hqDelete(q); }

MediaLane::MediaLane(HQUEUE* queue)
    : queue_(queue)
{
}

MediaLane::~MediaLane() { stop(); }

std::unique_ptr<MediaLane> MediaLane::open(SendLoop loop, uint32_t units, uint32_t flags)
{
    HQUEUE* q = hqCreate(units, sizeof(MediaFrame), flags);
    if (!q) {
        return nullptr;
    }
    std::unique_ptr<MediaLane> lane(new MediaLane(q));
    MediaLane* self = lane.get();
    if (!start_thread(self->thread_, [self, loop = std::move(loop)] {
            loop(*self);
            // What the loop left behind is freed now: a producer parked on a
            // full queue wakes, and its put is refused from here on.
            self->sending_ = false;
            self->drain();
        })) {
        return nullptr;
    }
    return lane;
}

bool MediaLane::put(const uint8_t* data, size_t size, int samples, bool timed)
{
    // An empty frame carries nothing; stopping never depends on one.
    if (!data || size == 0 || size > INT32_MAX - kRtpFrameHeadroom || !sending_) {
        return false;
    }
    auto* block = static_cast<uint8_t*>(std::malloc(size + kRtpFrameHeadroom));
    if (!block) {
        return false;
    }
    MediaFrame f {};
    f.block = block;
    f.data = block + kRtpFrameHeadroom;
    f.length = static_cast<int32_t>(size);
    f.samples = samples;
    f.timed = timed ? 1 : 0;
    std::memcpy(f.data, data, size);
    if (!hqBufPut(queue_.get(), &f)) {
        std::free(block);
        return false;
    }
    return true;
}

uint32_t MediaLane::queued() const { return hqBufCount(queue_.get()); }

bool MediaLane::take(MediaFrame& frame) { return hqBufGet(queue_.get(), &frame); }

bool MediaLane::stop_requested()
{
    MediaFrame f {};
    while (!hqBufIsEmpty(queue_.get()) && hqBufGet(queue_.get(), &f)) {
        std::free(f.block);
        if (f.stop) {
            return true;
        }
    }
    return false;
}

void MediaLane::drain()
{
    MediaFrame f {};
    while (!hqBufIsEmpty(queue_.get())) {
        if (!hqBufGet(queue_.get(), &f)) {
            log_print(LL_ERROR, "%s, hqBufGet failed\r\n", "rtsp_media_clear_queue");
            return;
        }
        std::free(f.block);
    }
}

void MediaLane::stop()
{
    if (!thread_.joinable()) {
        return;
    }
    // The marker must never block: a producer may hold the put lock parked
    // on a full queue; the send thread frees room or leaves its loop.
    const MediaFrame marker { nullptr, nullptr, 0, 0, 0, 1 };
    while (sending_ && !hqBufTryPut(queue_.get(), &marker)) {
        sys_os_sleep_ms(10);
    }
    join_thread(thread_);
    drain();
}

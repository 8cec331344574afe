#pragma once
// The media queues between an agent's sources and its RTP output, the frame
// entry points that fill them, and the send threads that drain them.

#include "base/media_kind.h"
#include "pusher/rspua.h"

#include <cstddef>
#include <cstdint>

struct HQUEUE;

// One queued frame. The block holds kRtpFrameHeadroom bytes of headroom
// for the RTP headers, then the frame; the consumer frees it.
struct MediaFrame {
    uint8_t* block;
    uint8_t* data;
    int32_t length;
    int32_t samples; // audio: samples covered; 0: timestamp from the clock
    int32_t timed;   // the send thread paces after this frame
    int32_t stop;    // a stop marker: wakes the send thread, which then ends
};


// Queue depths and flags of the pipelines.
constexpr uint32_t kFileQueueUnits = 30;
constexpr uint32_t kLiveQueueUnits = 10;
constexpr uint32_t kGenAudioQueueUnits = 4;

// Creates, for each medium the agent has and that has no queue yet, the
// queue and its send thread. Generated audio always gets a waiting put.
void rtsp_media_create_queues(RSPUA* rua, uint32_t units, uint32_t flags);

// Queues one frame for a medium (the common entry step). Returns false when
// it was dropped.
bool rtsp_media_put_frame(RSPUA* rua, int kind, const uint8_t* data, size_t size, int samples, int timed);

// Stops one medium's send thread and frees its queue with every block in it.
void rtsp_media_stop_medium(RSPUA* rua, int kind);
// Stops video, audio and metadata.
void rtsp_media_clear_queue(RSPUA* rua);

// Starts the metadata send thread on its own queue (10 units).
bool rtsp_media_start_metadata(RSPUA* rua);

// Writes the ONVIF digital-input event notification for the local time `now`
// into buf; returns its length (at most size - 1), or 0 when it does not fit.
size_t rtsp_build_event_notification(char* buf, size_t size, long now);

// Starts a thread whose handle lives in `handle`; the thread clears the
// handle as its last act. True when the thread runs.
bool rtsp_start_agent_thread(std::atomic<pthread_t>& handle, void* (*entry)(void*), void* arg);
// Polls `handle` in `step_ms` steps until the thread has ended.
void rtsp_wait_thread_end(const std::atomic<pthread_t>& handle, uint32_t step_ms);

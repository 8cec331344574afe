#pragma once
// One medium's way out of an agent: a bounded queue of frames and the send
// thread that drains it into the RTP output. The lane owns both; stopping
// it (or destroying it) wakes the thread, waits for it and frees every
// frame still queued.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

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

class MediaLane {
public:
    // The send thread's body: takes frames from the lane until a stop marker.
    using SendLoop = std::function<void(MediaLane&)>;

    // Makes the queue (`units` deep, HQ_* `flags`) and starts the send
    // thread running `loop`; null when either cannot be made.
    static std::unique_ptr<MediaLane> open(SendLoop loop, uint32_t units, uint32_t flags);
    ~MediaLane();
    MediaLane(const MediaLane&) = delete;
    MediaLane& operator=(const MediaLane&) = delete;

    // Copies one frame into the queue behind kRtpFrameHeadroom bytes of
    // headroom; false when it was dropped (empty, the queue full without a
    // waiting put, or the send thread gone).
    bool put(const uint8_t* data, size_t size, int samples, bool timed);
    // Frames waiting right now.
    uint32_t queued() const;

    // Wakes the send thread with a stop marker, waits until it has ended and
    // frees what it left. Idempotent.
    void stop();

    // For the send thread: the next frame (waiting while the queue is empty
    // when it was made with HQ_GET_WAIT); false on a queue failure.
    bool take(MediaFrame& frame);
    // For a send thread that does not wait for frames: true when a stop
    // marker is queued (everything before it is freed).
    bool stop_requested();

private:
    explicit MediaLane(HQUEUE* queue);
    void drain();

    struct QueueDeleter {
        void operator()(HQUEUE* q) const;
    };
    std::unique_ptr<HQUEUE, QueueDeleter> queue_;
    // False once the send thread has left its loop: puts are refused from
    // then on, so a producer never parks on a queue no one empties.
    std::atomic<bool> sending_ { true };
    std::thread thread_;
};

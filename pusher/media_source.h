#pragma once
// The seam between a pusher agent and whatever feeds it: a media file, a
// capture device or a relayed stream. The agent's source pipeline opens the
// transfer, sets up the queues, runs the source and tears down in one place
// for every kind; a source only opens, describes and delivers.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "pusher/media_description.h"

// Where a source delivers encoded frames (start-code form for video).
class FrameSink {
public:
    virtual ~FrameSink() = default;
    // Copies one frame of `kind` (MEDIA_KIND_*) into its queue; false when
    // it was dropped. `samples`: audio samples covered (0: the send clock
    // stamps it); `timed`: the send thread paces after this frame.
    virtual bool put(int kind, const uint8_t* data, size_t size, int samples, bool timed) = 0;
    // True while the queues are well filled: a source that can wait (a file)
    // naps instead of parking on a full queue once per frame.
    virtual bool crowded() const = 0;
    // The source failed while running: the agent is torn down and rebuilt.
    // `why`: the failure in the log's words (null: the calling thread's last
    // error).
    virtual void report_failure(const char* why) = 0;
    void report_failure() { report_failure(nullptr); }
};

// How deep the agent's queues are and how they block.
struct QueuePlan {
    uint32_t units;
    uint32_t flags; // HQ_* flags
};

class MediaSource {
public:
    virtual ~MediaSource() = default;

    // Opens the source `src` names: says its kind and which media it has.
    // Empty when it cannot be opened (said in the log).
    virtual std::optional<MediaDescription> open(const char* src) = 0;
    // With the configured media known: fills in what the configuration
    // leaves open (codec, size, rates) from the source and readies the
    // source to deliver exactly that. Empty when nothing the configuration
    // asks for can be delivered (said in the log).
    virtual std::optional<MediaDescription> prepare(const MediaRequest& request) = 0;
    // The SDP "a=fmtp:" line of the video or audio delivered, announced with
    // payload type `pt`; empty when there is none.
    virtual std::string video_fmtp(int pt) = 0;
    virtual std::string audio_fmtp(int pt) = 0;
    // On the agent's source thread, before the transfer opens: waits until
    // the source knows what it delivers (a relayed stream has to connect and
    // describe itself first) and settles the prepared media from it. Empty
    // when `running` was cleared first or the source cannot deliver.
    virtual std::optional<MediaDescription> wait_ready(
        const MediaDescription& prepared, const std::atomic<bool>& running)
    {
        return running ? std::optional<MediaDescription>(prepared) : std::nullopt;
    }
    // Whether what feeds the source is there right now (a relayed stream's
    // server); false for a source that has no such state. Called from other
    // threads than the source's own.
    virtual bool source_up() const { return false; }
    virtual QueuePlan queue_plan() const = 0;
    // The name the source's thread logs under.
    virtual const char* log_tag() const = 0;
    // Delivers frames until the source has no more (a file that played all
    // its passes) or `running` is cleared. Failures go to the sink.
    virtual void run(FrameSink& sink, const std::atomic<bool>& running) = 0;

    // wait_ready, then the fmtp lines of the settled media, for the payload
    // types of their codecs.
    std::optional<MediaDescription> ready(const MediaDescription& prepared, const std::atomic<bool>& running);
};

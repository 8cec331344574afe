#pragma once
// The pusher agent: one configured pusher while it runs.

#include "pusher/media_source.h"
#include "pusher/pusher_config.h"
#include "pusher/pusher_stats.h"
#include "base/log.h"
#include "rtp/rtp_agent.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <cstdint>

class MediaLane;
class MediaSource;
class SilenceGenerator;
class Transfer;

// media_flags bits.
enum : uint16_t {
    RUA_HAS_VIDEO = 1u << 0,
    RUA_HAS_AUDIO = 1u << 1,
    RUA_HAS_METADATA = 1u << 2,
    RUA_SRTP = 1u << 3,
    RUA_GEN_AUDIO = 1u << 10,
};

class LogHold;
struct RSPUA;

// The agent's per-medium transport record.
using RSPUA_MEDIA = RtpStream;

// Send lanes an agent has at most: video, audio, metadata.
constexpr int kMediaLaneCount = 3;

// How an agent reports to whoever runs it (the pusher manager), set when
// the agent is built: the agent's threads call these instead of reaching up
// into the manager.
struct AgentOwner {
    // The agent failed while running; the first report of a run counts.
    void (*failed)(RSPUA* rua) = nullptr;
    // Its transfer could not be opened; `hold` has the attempt's lines.
    void (*open_failed)(RSPUA* rua, LogHold& hold) = nullptr;
    // Its transfer opened.
    void (*opened)(RSPUA* rua) = nullptr;
};

// The RTP identity, sockets and transport flags (`running`, `rtp_tcp`,
// `media`) come from RtpAgent, which is all the RTP output needs to see.
struct RSPUA : RtpAgent {
    // Each state flag is its own atomic: several threads test and change
    // them at once (send threads, the RTSP receive thread, the task thread).
    std::atomic<bool> in_use { false };
    std::atomic<bool> connected { false };

    char src[256] {};
    // How the lines about this agent's pusher name it ("" when unnamed: its
    // place still follows a reload, so it is looked up when needed).
    char name[kMaxPusherName + 1] {};
    PusherConfig* config = nullptr;
    PusherTransfer transfer {};

    // What the source delivers, as the source pipeline put it here from
    // the source's description (media_flags has the media that go out).
    std::atomic<uint16_t> media_flags { 0 };
    std::atomic<PusherSourceKind> source_kind { PusherSourceKind::Unknown };
    PusherVideo video {};
    PusherAudio audio {};
    // The rate the video send thread paces frames at when the source sets
    // the timing itself (a file plays at its own rate whatever the encoder
    // is told); 0: the configured frame rate.
    double pace_framerate = 0;
    // The video send thread evens out the stamps of pictures that arrive
    // in bursts (a Motion-JPEG camera's); set before the send threads start.
    bool smooth_video_stamps = false;
    // The source's "a=fmtp:" lines, known once it is ready.
    std::string video_fmtp;
    std::string audio_fmtp;

    // What feeds the agent; made when the agent is built, released by the
    // source thread when it ends (or with the agent if it never started).
    // Changed under source_lock once the agent is in its slot.
    std::unique_ptr<MediaSource> source;
    // Held while `source` is set or let go of, and by whoever asks the
    // source from another thread (the status endpoint).
    mutable std::mutex source_lock;
    // Where its RTP goes while the source thread runs.
    std::unique_ptr<Transfer> output;

    uint32_t audio_ts = 0;

    AgentOwner owner {};
    // The status record of the pusher slot this agent runs; outlives it.
    PusherStats* stats = nullptr;
    // Which run of the manager's agent slot this is: a reconnect request is
    // honoured only by the run that made it.
    uint32_t run_id = 0;

    // The send lanes by media kind, the silence generator and the source
    // thread that runs them. Declared after everything their threads use,
    // so that they go first.
    std::unique_ptr<MediaLane> lanes[kMediaLaneCount];
    std::unique_ptr<SilenceGenerator> silence;
    std::thread source_thread;
    // Held while the source thread is started and while it is joined: a
    // thread that fails at once may be stopped by another thread before its
    // starter has stored its handle.
    std::mutex source_thread_lock;

    RSPUA();
    // Stops the agent's threads if they still run.
    ~RSPUA();
    RSPUA(const RSPUA&) = delete;
    RSPUA& operator=(const RSPUA&) = delete;

    MediaLane* lane(int kind) const { return kind >= 0 && kind < kMediaLaneCount ? lanes[kind].get() : nullptr; }

    // Audio goes out: the source's own, or silence in its place.
    bool sends_audio() const { return has(RUA_HAS_AUDIO) || has(RUA_GEN_AUDIO); }

    // `why` is the failure in the log's words; by default the last error
    // this thread logged (or, when it logged none, `fallback`).
    void report_failure(const char* why = nullptr, const char* fallback = "failed")
    {
        if (stats && running) {
            const char* text = why ? why : log_thread_last_error();
            stats->note_failure(text[0] ? text : fallback);
        }
        if (owner.failed) {
            owner.failed(this);
        }
    }

    // Puts in a source, or lets go of it (null); the one that goes is
    // destroyed outside the lock.
    void set_source(std::unique_ptr<MediaSource> next)
    {
        {
            const std::lock_guard<std::mutex> lock(source_lock);
            source.swap(next);
        }
        next.reset();
    }

    bool has(uint16_t flag) const { return (media_flags.load(std::memory_order_relaxed) & flag) != 0; }
    void set_flag(uint16_t flag) { media_flags.fetch_or(flag); }
    void clear_flag(uint16_t flag) { media_flags.fetch_and(static_cast<uint16_t>(~flag)); }
};

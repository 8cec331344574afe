#pragma once
// What each configured pusher is doing and has done, kept apart from its
// agents: an agent lives for one run, while an operator wants to see a
// pusher's whole history (how often it reconnected, why it last failed).
// One record per pusher slot of the manager (the pusher's place in the
// configuration), for the life of the process.
//
// The send threads count every frame here, so the counters are relaxed
// atomics written without a lock; only the failure text, set on failures,
// has a lock of its own.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

enum class PusherState : uint8_t {
    Starting,   // its agent is being built, its source opened
    Connecting, // its transfer is being opened (RTSP session set-up)
    Streaming,  // the first packet has gone out
    Waiting,    // it failed and waits for the reconnect pause to end
    Ended,      // a file source played all its passes, or it was stopped
    // Shown, never entered: a relay whose output would be starting,
    // connecting or streaming while its source is down (SourceRefused: the
    // source refused the credentials).
    SourceLost,
    SourceRefused,
};
constexpr int kPusherStateCount = 7;
// The name an operator sees: "starting", "connecting", "streaming",
// "reconnecting", "ended", "source_lost", "source_refused".
const char* pusher_state_name(PusherState state);

enum class PusherSourceKind : uint8_t { Unknown, File, Device, Relay };
// "unknown", "file", "device", "relay".
const char* pusher_source_kind_name(PusherSourceKind kind);

// Media counted per pusher: video, audio, metadata (MEDIA_KIND_* order).
constexpr int kStatsMediaCount = 3;
// The failure text is one log line, cut to fit.
constexpr size_t kFailureReasonBytes = 200;

struct PusherMediumCounts {
    uint64_t frames = 0;
    uint64_t packets = 0;
    uint64_t bytes = 0; // RTP payload bytes
    uint64_t send_errors = 0;
};

// A consistent-enough copy of one record (each number is read atomically;
// the set of them is not one instant).
struct PusherStatsSnapshot {
    PusherState state = PusherState::Starting;
    PusherSourceKind source = PusherSourceKind::Unknown;
    uint64_t reconnects = 0;
    uint64_t source_reconnects = 0; // relays: failures of the source's client
    double state_seconds = 0;     // time in the current state (source_lost: since the source went)
    double streaming_seconds = 0; // time since streaming began; 0 when not streaming
    PusherMediumCounts media[kStatsMediaCount] {};
    char last_failure[kFailureReasonBytes] {}; // "" until the first failure
};

class PusherStats {
public:
    using Clock = std::chrono::steady_clock;

    // Back to a pusher that is starting and has done nothing yet.
    void reset();

    // A new attempt: building the agent, then opening its transfer.
    void note_starting() { enter(PusherState::Starting); }
    void note_connecting() { enter(PusherState::Connecting); }
    // The pusher failed and waits to be built again: one reconnect more.
    void note_waiting();
    // The pipeline ended: Ended, unless the end came from a failure (then
    // it stays Waiting).
    void note_ended();
    // Why it failed, in the words of the log: one line, credentials of any
    // URL in it removed, cut to kFailureReasonBytes.
    void note_failure(const char* reason);
    void set_source_kind(PusherSourceKind kind) { source_.store(kind, std::memory_order_relaxed); }
    // A relay's source as its proxy tells it: lost (refused: the credentials
    // were) since `since`, or up again. `new_failures` more failures of the
    // source's client; a `reason` (with the source's host, never its
    // credentials) becomes the last failure. A source that comes back while
    // the pusher streams starts its streaming time afresh.
    void note_source(bool lost, bool refused, Clock::time_point since, uint64_t new_failures, const char* reason);

    // The send threads, per frame: what the frame put on the wire. The first
    // packet of a run makes a connecting pusher streaming.
    void note_frame(int kind, uint32_t packets, uint32_t bytes)
    {
        if (kind < 0 || kind >= kStatsMediaCount) {
            return;
        }
        Counters& c = media_[kind];
        c.frames.fetch_add(1, std::memory_order_relaxed);
        c.packets.fetch_add(packets, std::memory_order_relaxed);
        c.bytes.fetch_add(bytes, std::memory_order_relaxed);
        if (packets > 0 && state_.load(std::memory_order_relaxed) == PusherState::Connecting) {
            enter_from(PusherState::Connecting, PusherState::Streaming);
        }
    }
    void note_send_error(int kind)
    {
        if (kind >= 0 && kind < kStatsMediaCount) {
            media_[kind].send_errors.fetch_add(1, std::memory_order_relaxed);
        }
    }

    PusherState state() const { return state_.load(std::memory_order_relaxed); }
    PusherStatsSnapshot snapshot() const;

private:
    struct Counters {
        std::atomic<uint64_t> frames { 0 };
        std::atomic<uint64_t> packets { 0 };
        std::atomic<uint64_t> bytes { 0 };
        std::atomic<uint64_t> send_errors { 0 };
    };

    static int64_t now_ms();
    static int64_t to_ms(Clock::time_point at);
    void enter(PusherState state);
    void enter_from(PusherState from, PusherState to);

    std::atomic<PusherState> state_ { PusherState::Starting };
    std::atomic<int64_t> state_since_ms_ { 0 };
    std::atomic<PusherSourceKind> source_ { PusherSourceKind::Unknown };
    std::atomic<uint64_t> reconnects_ { 0 };
    std::atomic<uint64_t> source_reconnects_ { 0 };
    // 0 while the source is up (or not a relay's).
    std::atomic<int64_t> source_lost_since_ms_ { 0 };
    std::atomic<bool> source_refused_ { false };
    Counters media_[kStatsMediaCount];
    mutable std::mutex reason_lock_;
    char reason_[kFailureReasonBytes] {};
};

// The record of pusher slot `slot` (0-based), null outside 0..kMaxPushers-1.
PusherStats* pusher_stats_at(int slot);
// A new start of the pushers: `configured` of them, all records reset.
void pusher_stats_reset_all(int configured);
// A reload placed the pushers anew: `previous[i]` is the slot the pusher
// now in slot i had before (-1: a new pusher, whose record starts afresh),
// for `count` slots; `configured` pushers are listed now. A record whose
// pusher went is reset for a new one. Call once the agents of pushers that
// went are stopped.
void pusher_stats_relayout(const int* previous, int count, int configured);
// How many pushers the configuration lists.
int pusher_stats_configured();
// Seconds since pusher_stats_reset_all (the daemon's start).
double pusher_stats_uptime_seconds();

// Copies `text` into `out` as one line (it ends at the first line break)
// with the user information of every URL in it removed; always
// zero-terminated, cut to `size`.
void pusher_stats_clean_reason(const char* text, char* out, size_t size);

/*
 * Holds a fixed table of records and, beside it, an index that says which record each slot shows,
 * so a pusher that changes places keeps its history while only the index is rewritten.
 * pusher_stats_reset_all must run first to give each slot a record of its own;
 * pusher_stats_relayout rearranges them later. Running pushers update a record through relaxed
 * atomics, and snapshot() copies it out and works out what a lost source does to the state shown.
 * Failure texts pass through pusher_stats_clean_reason before they are stored.
 */
#include "pusher/pusher_stats.h"

#include "base/url.h"
#include "pusher/pusher_config.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// Records never move, so a pointer from pusher_stats_at stays valid; after a relayout, though, its
// record may belong to another pusher, and the slot has to be looked up again.
PusherStats g_stats[kMaxPushers];
// The record each slot shows: a reload may move a pusher to another slot,
// and its history goes with it.
std::atomic<int> g_slot_record[kMaxPushers] {};
std::atomic<int> g_configured { 0 };
// Plain steady-clock milliseconds without the extra 1 of PusherStats::to_ms, so it is compared
// only with a time taken the same way. 0 until the first pusher_stats_reset_all.
std::atomic<int64_t> g_started_ms { 0 };

bool is_scheme_char(char c)
{
    // isalnum is undefined for negative values, which a plain char above 127 can be, hence the
    // cast.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Where a URL written inside a log line ends.
bool ends_url(char c)
{
    return c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '(' || c == ')' || c == '<' || c == '>'
        || c == ',';
}

double seconds_since(int64_t since_ms, int64_t now_ms)
{
    // Another thread may stamp `since_ms` after the caller read `now_ms`; such a span counts as 0,
    // not as negative. From 1000 to 3500 gives 2.5.
    return since_ms > 0 && now_ms > since_ms ? static_cast<double>(now_ms - since_ms) / 1000.0 : 0.0;
}

} // namespace

const char* pusher_state_name(PusherState state)
{
    switch (state) {
    case PusherState::Starting:
        return "starting";
    case PusherState::Connecting:
        return "connecting";
    case PusherState::Streaming:
        return "streaming";
    case PusherState::Waiting:
        return "reconnecting";
    case PusherState::Ended:
        return "ended";
    case PusherState::SourceLost:
        return "source_lost";
    case PusherState::SourceRefused:
        return "source_refused";
    }
    // Reached only by a value outside the enumerators. Without a default label, a compiler can
    // warn when a new state lacks its name.
    return "unknown";
}

const char* pusher_source_kind_name(PusherSourceKind kind)
{
    switch (kind) {
    case PusherSourceKind::File:
        return "file";
    case PusherSourceKind::Device:
        return "device";
    case PusherSourceKind::Relay:
        return "relay";
    case PusherSourceKind::Unknown:
        break;
    }
    return "unknown";
}

int64_t PusherStats::to_ms(Clock::time_point at)
{
    // Never 0, so that 0 can mean "not yet".
    return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count() + 1;
}

int64_t PusherStats::now_ms() { return to_ms(Clock::now()); }

void PusherStats::reset()
{
    state_.store(PusherState::Starting, std::memory_order_relaxed);
    state_since_ms_.store(now_ms(), std::memory_order_relaxed);
    source_.store(PusherSourceKind::Unknown, std::memory_order_relaxed);
    reconnects_.store(0, std::memory_order_relaxed);
    source_reconnects_.store(0, std::memory_order_relaxed);
    source_lost_since_ms_.store(0, std::memory_order_relaxed);
    source_refused_.store(false, std::memory_order_relaxed);
    for (Counters& c : media_) {
        c.frames.store(0, std::memory_order_relaxed);
        c.packets.store(0, std::memory_order_relaxed);
        c.bytes.store(0, std::memory_order_relaxed);
        c.send_errors.store(0, std::memory_order_relaxed);
    }
    const std::lock_guard<std::mutex> lock(reason_lock_);
    reason_[0] = '\0';
}

// Overwrites whatever state was there, and entering the same state again restarts its time.
void PusherStats::enter(PusherState state)
{
    state_since_ms_.store(now_ms(), std::memory_order_relaxed);
    state_.store(state, std::memory_order_relaxed);
}

// Moves on only if the state is still `from`. Of several send threads with a first packet just one
// wins and stamps the time, and a late frame cannot turn a pusher that is already waiting back to
// streaming.
void PusherStats::enter_from(PusherState from, PusherState to)
{
    if (state_.compare_exchange_strong(from, to, std::memory_order_relaxed)) {
        state_since_ms_.store(now_ms(), std::memory_order_relaxed);
    }
}

void PusherStats::note_waiting()
{
    reconnects_.fetch_add(1, std::memory_order_relaxed);
    enter(PusherState::Waiting);
}

void PusherStats::note_ended()
{
    PusherState s = state_.load(std::memory_order_relaxed);
    // A failed exchange reloads `s`, so a Waiting set by another thread in the meantime ends the
    // loop and is kept. A pusher that has already ended keeps its first end time.
    while (s != PusherState::Waiting && s != PusherState::Ended) {
        if (state_.compare_exchange_weak(s, PusherState::Ended, std::memory_order_relaxed)) {
            state_since_ms_.store(now_ms(), std::memory_order_relaxed);
            return;
        }
    }
}

// A null or empty reason still replaces the previous text, with a placeholder. Cleaning happens
// before the lock is taken, so a reader waits only for the copy.
void PusherStats::note_failure(const char* reason)
{
    char clean[kFailureReasonBytes];
    pusher_stats_clean_reason(reason && reason[0] ? reason : "(no reason given)", clean, sizeof(clean));
    const std::lock_guard<std::mutex> lock(reason_lock_);
    std::memcpy(reason_, clean, sizeof(reason_));
}

void PusherStats::note_source(
    bool lost, bool refused, Clock::time_point since, uint64_t new_failures, const char* reason)
{
    source_reconnects_.fetch_add(new_failures, std::memory_order_relaxed);
    if (reason && reason[0]) {
        note_failure(reason);
    }
    source_refused_.store(lost && refused, std::memory_order_relaxed);
    // to_ms is never 0, so a nonzero old value means the source was down until now. Only that
    // change restarts the streaming time; repeated reports of a source that is up leave it alone.
    const int64_t was = source_lost_since_ms_.exchange(lost ? to_ms(since) : 0, std::memory_order_relaxed);
    if (was != 0 && !lost && state_.load(std::memory_order_relaxed) == PusherState::Streaming) {
        state_since_ms_.store(now_ms(), std::memory_order_relaxed);
    }
}

PusherStatsSnapshot PusherStats::snapshot() const
{
    PusherStatsSnapshot s;
    const int64_t now = now_ms();
    s.state = state_.load(std::memory_order_relaxed);
    s.source = source_.load(std::memory_order_relaxed);
    s.reconnects = reconnects_.load(std::memory_order_relaxed);
    s.source_reconnects = source_reconnects_.load(std::memory_order_relaxed);
    s.state_seconds = seconds_since(state_since_ms_.load(std::memory_order_relaxed), now);
    // A relay whose output is up (or on its way) but whose source is down
    // does not stream, whatever its output does.
    const int64_t lost_since = source_lost_since_ms_.load(std::memory_order_relaxed);
    // Waiting and Ended are shown as they are even while the source is down, because the output is
    // not running then.
    if (lost_since != 0
        && (s.state == PusherState::Starting || s.state == PusherState::Connecting
            || s.state == PusherState::Streaming)) {
        s.state = source_refused_.load(std::memory_order_relaxed) ? PusherState::SourceRefused : PusherState::SourceLost;
        s.state_seconds = seconds_since(lost_since, now);
    }
    // Has to follow the override above: a streaming pusher whose source is lost reports 0 here.
    s.streaming_seconds = s.state == PusherState::Streaming ? s.state_seconds : 0.0;
    for (int i = 0; i < kStatsMediaCount; ++i) {
        s.media[i].frames = media_[i].frames.load(std::memory_order_relaxed);
        s.media[i].packets = media_[i].packets.load(std::memory_order_relaxed);
        s.media[i].bytes = media_[i].bytes.load(std::memory_order_relaxed);
        s.media[i].send_errors = media_[i].send_errors.load(std::memory_order_relaxed);
    }
    const std::lock_guard<std::mutex> lock(reason_lock_);
    std::memcpy(s.last_failure, reason_, sizeof(s.last_failure));
    return s;
}

PusherStats* pusher_stats_at(int slot)
{
    if (slot < 0 || slot >= kMaxPushers) {
        return nullptr;
    }
    // The acquire pairs with the release stores of the index, so whoever sees a new index also
    // sees the reset made before it.
    return &g_stats[g_slot_record[slot].load(std::memory_order_acquire)];
}

void pusher_stats_reset_all(int configured)
{
    for (int i = 0; i < kMaxPushers; ++i) {
        g_stats[i].reset();
        g_slot_record[i].store(i, std::memory_order_release);
    }
    g_configured.store(std::clamp(configured, 0, kMaxPushers), std::memory_order_relaxed);
    g_started_ms.store(
        std::chrono::duration_cast<std::chrono::milliseconds>(PusherStats::Clock::now().time_since_epoch()).count(),
        std::memory_order_relaxed);
}

// With four slots in their first order and `previous` {2, -1, 0}, slots 0 and 2 take records 2 and
// 0; slots 1 and 3 get the free records 1 and 3, both reset. No old slot may be named twice, or
// two slots would share a record.
void pusher_stats_relayout(const int* previous, int count, int configured)
{
    int records[kMaxPushers];
    bool taken[kMaxPushers] = {};
    for (int i = 0; i < kMaxPushers; ++i) {
        const int from = i < count ? previous[i] : -1;
        // All old indexes are read before the last loop writes any; writing in place would make a
        // swap read an entry already replaced.
        records[i] = from >= 0 && from < kMaxPushers ? g_slot_record[from].load(std::memory_order_acquire) : -1;
        if (records[i] >= 0) {
            taken[records[i]] = true;
        }
    }
    for (int i = 0, next = 0; i < kMaxPushers; ++i) {
        if (records[i] >= 0) {
            continue;
        }
        // Cannot run off the end: there are as many records as slots, so a slot still without one
        // leaves at least one record free.
        while (taken[next]) {
            ++next;
        }
        taken[next] = true;
        records[i] = next;
        g_stats[next].reset();
    }
    for (int i = 0; i < kMaxPushers; ++i) {
        g_slot_record[i].store(records[i], std::memory_order_release);
    }
    g_configured.store(std::clamp(configured, 0, kMaxPushers), std::memory_order_relaxed);
}

int pusher_stats_configured() { return g_configured.load(std::memory_order_relaxed); }

double pusher_stats_uptime_seconds()
{
    const int64_t now
        = std::chrono::duration_cast<std::chrono::milliseconds>(PusherStats::Clock::now().time_since_epoch()).count();
    const int64_t started = g_started_ms.load(std::memory_order_relaxed);
    return started > 0 && now > started ? static_cast<double>(now - started) / 1000.0 : 0.0;
}

void pusher_stats_clean_reason(const char* text, char* out, size_t size)
{
    if (!out || size == 0) {
        return;
    }
    std::string_view line = text ? text : "";
    line = line.substr(0, std::min(line.find_first_of("\r\n"), line.size()));
    std::string clean;
    size_t pos = 0;
    while (pos < line.size()) {
        const size_t mark = line.find("://", pos);
        if (mark == std::string_view::npos) {
            clean.append(line.substr(pos));
            break;
        }
        size_t start = mark;
        // Stops at `pos`, so text already copied is not taken in again.
        while (start > pos && is_scheme_char(line[start - 1])) {
            --start;
        }
        size_t end = mark + 3;
        while (end < line.size() && !ends_url(line[end])) {
            ++end;
        }
        clean.append(line.substr(pos, start - pos));
        const std::string url(line.substr(start, end - start));
        std::string stripped(url.size() + 8, '\0'); // a hidden passphrase reads "***"
        url_strip_userinfo(url.c_str(), stripped.data(), stripped.size());
        clean.append(stripped.c_str());
        pos = end;
    }
    // The cut comes after the stripping: cutting first could split a URL before its "@", and its
    // user information would no longer be recognized.
    const size_t n = std::min(clean.size(), size - 1);
    std::memcpy(out, clean.data(), n);
    out[n] = '\0';
}

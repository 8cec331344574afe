// The list of configured pushers: the places in it, and the reload that
// puts a newly read list in force while the pushers run.

#include "pusher/manager_state.h"

#include "base/log.h"
#include "base/url.h"
#include "pusher/agent_slots.h"
#include "pusher/pusher_manager.h"
#include "pusher/pusher_stats.h"
#include "pusher/reconnect_interval.h"

#include <cstdlib>
#include <vector>

using namespace pusher_mgr;

// Copies `text` with any user information of a URL removed, for printing.
const char* pusher_mgr::safe_url(const char* text, char* buf, size_t size)
{
    url_strip_userinfo(text, buf, size);
    return buf;
}

int pusher_mgr::pusher_count()
{
    int n = 0;
    for (const PusherConfig* p = pusher_settings().pushers; p; p = p->next) {
        ++n;
    }
    return n;
}

int pusher_mgr::config_index_locked(const PusherConfig* config)
{
    int i = 0;
    for (const PusherConfig* p = pusher_settings().pushers; p; p = p->next, ++i) {
        if (p == config) {
            return i;
        }
    }
    return -1;
}

int pusher_mgr::config_index(const PusherConfig* config)
{
    const std::lock_guard<std::mutex> lock(manager().list_lock);
    return config_index_locked(config);
}

namespace {

// Stops a pusher for good: its agent, or the rebuild it waits for.
// Runs under apply_lock.
void drop_pusher(const PusherConfig* config)
{
    take_waiting(config);
    stop_agent_of(config);
}

std::vector<PusherConfig*> list_of(PusherConfig* head)
{
    std::vector<PusherConfig*> out;
    for (PusherConfig* p = head; p; p = p->next) {
        out.push_back(p);
    }
    return out;
}

// For each new record, the unchanged old one it matches (or -1). Each old
// record matches at most once; the place in the list does not matter.
std::vector<int> match_pushers(const std::vector<PusherConfig*>& olds, const std::vector<PusherConfig*>& fresh)
{
    std::vector<int> match(fresh.size(), -1);
    std::vector<bool> taken(olds.size(), false);
    for (size_t i = 0; i < fresh.size(); ++i) {
        for (size_t j = 0; j < olds.size(); ++j) {
            if (!taken[j] && pusher_config_same(*olds[j], *fresh[i])) {
                taken[j] = true;
                match[i] = static_cast<int>(j);
                break;
            }
        }
    }
    return match;
}

} // namespace

void rtsp_pusher_apply_config(PusherSettings& next)
{
    const std::lock_guard<std::mutex> apply(manager().apply_lock);
    std::vector<PusherConfig*> fresh = list_of(next.pushers);
    next.pushers = nullptr;
    if (manager().stopping) {
        for (PusherConfig* p : fresh) {
            std::free(p);
        }
        return;
    }
    // The message pools were sized for the start's max_pushers: a file that
    // allows more runs the rest after a restart, and says so for each one.
    while (fresh.size() > static_cast<size_t>(manager().capacity)) {
        PusherConfig* extra = fresh.back();
        char safe[sizeof(extra->src)];
        log_print(LL_WARN, "%s, %s (src %s) is over the %d pushers the daemon started with, refused until a restart\r\n",
            "rtsp_pusher_reload", pusher_label(extra, static_cast<int>(fresh.size()) - 1).text,
            safe_url(extra->src, safe, sizeof(safe)), manager().capacity);
        std::free(extra);
        fresh.pop_back();
    }
    if (!fresh.empty()) {
        fresh.back()->next = nullptr;
    }
    PusherSettings& cur = pusher_settings();
    const std::vector<PusherConfig*> olds = list_of(cur.pushers);
    const std::vector<int> match = match_pushers(olds, fresh);
    std::vector<bool> kept(olds.size(), false);
    for (const int j : match) {
        if (j >= 0) {
            kept[static_cast<size_t>(j)] = true;
        }
    }

    // What goes is stopped first: its agent is what a new pusher needs.
    int stopped = 0;
    for (size_t j = 0; j < olds.size(); ++j) {
        if (!kept[j]) {
            drop_pusher(olds[j]);
            ++stopped;
        }
    }

    // The running agents keep their records: an unchanged pusher takes its
    // old record's place in the new list.
    std::vector<PusherConfig*> added;
    {
        const std::lock_guard<std::mutex> lock(manager().list_lock);
        PusherConfig** tail = &cur.pushers;
        for (size_t i = 0; i < fresh.size(); ++i) {
            PusherConfig* p = fresh[i];
            if (const int j = match[i]; j >= 0) {
                std::free(p);
                p = olds[static_cast<size_t>(j)];
            } else {
                added.push_back(p);
            }
            *tail = p;
            tail = &p->next;
        }
        *tail = nullptr;
        int previous[kMaxPushers];
        for (int i = 0; i < kMaxPushers; ++i) {
            previous[i] = static_cast<size_t>(i) < fresh.size() ? match[static_cast<size_t>(i)] : -1;
        }
        relayout_failure_notes_locked(previous, kMaxPushers);
        pusher_stats_relayout(previous, kMaxPushers, pusher_count());
        cur.log_enable = next.log_enable;
        cur.log_level = next.log_level;
        cur.loop_nums = next.loop_nums;
        cur.reconn_interval = next.reconn_interval > 0 ? next.reconn_interval : kDefaultReconnIntervalSec;
        set_reconn_interval(cur.reconn_interval);
    }
    for (size_t j = 0; j < olds.size(); ++j) {
        if (!kept[j]) {
            std::free(olds[j]);
        }
    }
    log_print(LL_INFO, "%s, %zu pushers unchanged, %d stopped, %zu started\r\n", "rtsp_pusher_reload",
        fresh.size() - added.size(), stopped, added.size());
    for (PusherConfig* p : added) {
        start_pusher(p, "rtsp_pusher_reload");
    }
}

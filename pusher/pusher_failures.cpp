// The failure notes of the configured pushers: a pusher that cannot start
// or cannot open its transfer is told once per distinct reason, and "up
// again" once it gets past where it failed.

#include "pusher/manager_state.h"

#include "base/log.h"
#include "pusher/pusher_manager.h"
#include "pusher/pusher_stats.h"

#include <string>
#include <utility>

using namespace pusher_mgr;

namespace {

// Why a configured pusher last failed to start or to open its transfer
// (its error lines) and at which stage; empty once it runs. By place in
// the list, under list_lock.
struct Failure {
    std::string reason;
    PusherStage stage = PusherStage::Build;
};

Failure g_notes[kMaxPushers];

Failure* failure_slot_locked(const PusherConfig* config)
{
    const int index = config_index_locked(config);
    return index >= 0 && index < kMaxPushers ? &g_notes[index] : nullptr;
}

} // namespace

void pusher_mgr::relayout_failure_notes_locked(const int* previous, int count)
{
    Failure notes[kMaxPushers];
    for (int i = 0; i < count && i < kMaxPushers; ++i) {
        const int j = previous[i];
        if (j >= 0 && j < kMaxPushers) {
            notes[i] = std::move(g_notes[j]);
        }
    }
    for (int i = 0; i < kMaxPushers; ++i) {
        g_notes[i] = std::move(notes[i]);
    }
}

void pusher_mgr::clear_failure_notes()
{
    const std::lock_guard<std::mutex> lock(manager().list_lock);
    for (Failure& f : g_notes) {
        f.reason.clear();
    }
}

void rtsp_pusher_note_failure(const PusherConfig* config, LogHold& hold, PusherStage stage)
{
    std::string reason = hold.errors();
    if (reason.empty()) {
        reason = "(no reason given)";
    }
    if (PusherStats* stats = pusher_stats_at(config_index(config))) {
        stats->note_failure(reason.c_str()); // its first line
    }
    int index = -1;
    int interval = 0;
    PusherLabel label {};
    {
        const std::lock_guard<std::mutex> lock(manager().list_lock);
        Failure* last = failure_slot_locked(config);
        if (last && last->reason == reason) {
            hold.discard();
            return;
        }
        index = config_index_locked(config);
        label = pusher_label(config, index);
        interval = pusher_settings().reconn_interval;
        if (last) {
            last->reason = reason;
            last->stage = stage;
        }
    }
    hold.release();
    log_print(LL_ERROR, "%s, %s failed, trying again every %d s; the same failure is not logged again\r\n",
        "rtsp_pusher_note_failure", label.text, interval);
}

void rtsp_pusher_note_success(const PusherConfig* config, PusherStage stage)
{
    PusherLabel label {};
    {
        const std::lock_guard<std::mutex> lock(manager().list_lock);
        Failure* last = failure_slot_locked(config);
        if (!last || last->reason.empty() || last->stage > stage) {
            return;
        }
        last->reason.clear();
        label = pusher_label(config, config_index_locked(config));
    }
    log_print(LL_INFO, "%s, %s is up again\r\n", "rtsp_pusher_note_success", label.text);
}

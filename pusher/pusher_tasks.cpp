// The manager's task thread and what it works through: a reconnect (an
// agent failed: it is torn down and its pusher rebuilt after the pause) and
// a rebuild (a pusher that could not start is tried again), with the list of
// pushers waiting for one.

#include "pusher/manager_state.h"

#include "base/log.h"
#include "pusher/agent_slots.h"
#include "pusher/pusher_manager.h"
#include "pusher/reconnect_interval.h"

#include <algorithm>

using namespace pusher_mgr;

namespace {

// Waits the reconnect interval, or less when the process is stopping.
void reconnect_pause()
{
    const int interval = reconn_interval();
    sys_os_sig_wait_timeout(manager().stop_sig, static_cast<uint32_t>(interval) * 1000u);
}

// Builds a waiting pusher again after the pause, unless a reload took it
// off the list meanwhile (its record may be gone then).
void rebuild(uint64_t ticket)
{
    reconnect_pause();
    const std::lock_guard<std::mutex> lock(manager().apply_lock);
    if (manager().stopping) {
        return;
    }
    if (PusherConfig* config = take_waiting(ticket)) {
        start_pusher(config, "rtsp_pusher_reconn");
    }
}

void handle_reconnect(int index, uint32_t run_id)
{
    uint64_t ticket = 0;
    {
        const std::lock_guard<std::mutex> lock(manager().apply_lock);
        PusherConfig* config = agent_run_config(index, run_id);
        if (!config) {
            // The agent was released since the event was queued (a reload
            // replaced it, or it was stopped).
            return;
        }
        log_print(LL_INFO, "%s, enter\r\n", "rtsp_pusher_reconn");
        stop_agent_in(index);
        ticket = add_waiting(config);
    }
    rebuild(ticket);
    log_print(LL_INFO, "%s, exit\r\n", "rtsp_pusher_reconn");
}

} // namespace

void pusher_mgr::post_event(int code, uint64_t ticket, const char* who)
{
    const TaskEvent ev { code, 0, 0, ticket };
    if (!hqBufPut(manager().task_queue, &ev)) {
        log_print(LL_ERROR, "%s, hqBufPut failed\r\n", who);
    }
}

// Puts `config` on the waiting list; returns the ticket of its entry.
uint64_t pusher_mgr::add_waiting(PusherConfig* config)
{
    const uint64_t ticket = ++manager().next_ticket;
    manager().waiting.push_back({ config, ticket });
    return ticket;
}

// Takes `config` off the waiting list; false when it was not there.
bool pusher_mgr::take_waiting(const PusherConfig* config)
{
    const auto it = std::ranges::find(manager().waiting, config, &Waiting::config);
    if (it == manager().waiting.end()) {
        return false;
    }
    manager().waiting.erase(it);
    return true;
}

// Takes the entry of `ticket` off the waiting list: its pusher, or null
// when a reload took it off meanwhile.
PusherConfig* pusher_mgr::take_waiting(uint64_t ticket)
{
    const auto it = std::ranges::find(manager().waiting, ticket, &Waiting::ticket);
    if (it == manager().waiting.end()) {
        return nullptr;
    }
    PusherConfig* config = it->config;
    manager().waiting.erase(it);
    return config;
}

void pusher_mgr::run_task_loop()
{
    log_print(LL_INFO, "%s, enter\r\n", "rtsp_pusher_task");
    TaskEvent ev {};
    while (hqBufGet(manager().task_queue, &ev)) {
        if (ev.code == PUSHER_EVT_EXIT) {
            break;
        }
        if (ev.code == PUSHER_EVT_RECONN) {
            handle_reconnect(ev.arg, ev.run_id);
        } else if (ev.code == PUSHER_EVT_REBUILD) {
            rebuild(ev.ticket);
        }
    }
    log_print(LL_INFO, "%s, exit\r\n", "rtsp_pusher_task");
    manager().task_running = false;
}

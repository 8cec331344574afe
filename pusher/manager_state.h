#pragma once
// What the parts of the pusher manager share: the task queue and its
// events, the list of pushers waiting for a rebuild, the locks that order a
// reload against the task thread, and the small helpers over the pusher
// list. Private to the manager's files (manager_start, pusher_tasks,
// pusher_reload, pusher_failures, agent_build, pusher_status).

#include "base/hqueue.h"
#include "base/log.h"
#include "base/sys_os.h"
#include "pusher/pusher_config.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace pusher_mgr {

// Events name what they are for by number, never by address: a reload may
// free a pusher's record while an event for it is queued, and a new record
// may take the freed one's address.
struct TaskEvent {
    int32_t code;
    int32_t arg; // a reconnect: the agent's slot
    uint32_t run_id; // a reconnect: the run of the agent that asked
    uint64_t ticket; // a rebuild: the waiting entry of the pusher to build
};

// A pusher without an agent whose rebuild is queued or pausing, and the
// ticket its rebuild event carries.
struct Waiting {
    PusherConfig* config;
    uint64_t ticket;
};

struct Manager {
    HQUEUE* task_queue = nullptr;
    std::thread task_thread;
    // False once the task thread has left its loop.
    std::atomic<bool> task_running { false };
    // Posted by the stop so that a reconnect pause ends at once.
    SysSem stop_sig = nullptr;
    std::atomic<bool> stopping { false };
    // The pushers the start sized the message pools for (its max_pushers):
    // a reload runs at most that many.
    int capacity = kDefaultMaxPushers;
    // Serialises whatever decides which pushers have an agent: the task
    // thread's rebuilds, the first start and a reload. Never held while a
    // reconnect pause runs, so a reload does not wait for one.
    std::mutex apply_lock;
    // Pushers without an agent whose rebuild is queued or pausing (under
    // apply_lock). A rebuild goes ahead only for a pusher still listed here,
    // so a reload that drops or replaces it cancels it.
    std::vector<Waiting> waiting;
    uint64_t next_ticket = 0;
    // Guards the links of the pusher list, the settings a reload changes and
    // the failure notes: agents' threads read them while a reload runs.
    std::mutex list_lock;
};

// The one manager of the process.
Manager& manager();

// Copies `text` with any user information of a URL removed, for printing.
const char* safe_url(const char* text, char* buf, size_t size);

// The number of configured pushers, and the place of `config` in their list
// (-1 when it is not there); _locked: under list_lock.
int pusher_count();
int config_index_locked(const PusherConfig* config);
int config_index(const PusherConfig* config);

// The failure notes follow a reload: the note of new place i is that of
// old place previous[i] (none when -1); under list_lock. And they are
// cleared when the pushers start.
void relayout_failure_notes_locked(const int* previous, int count);
void clear_failure_notes();

// Builds a pusher; one that cannot start is put on the waiting list and its
// rebuild queued. Runs under apply_lock.
void start_pusher(PusherConfig* config, const char* who);

// The waiting list (under apply_lock): putting a pusher on it gives the
// ticket of its entry; taking it off by its record (false when it was not
// there) or by ticket (null when a reload took it off meanwhile).
uint64_t add_waiting(PusherConfig* config);
bool take_waiting(const PusherConfig* config);
PusherConfig* take_waiting(uint64_t ticket);

// Queues a task event.
void post_event(int code, uint64_t ticket, const char* who);

// The task thread's body.
void run_task_loop();

} // namespace pusher_mgr

#include "pusher/pusher_manager.h"

#include "base/hqueue.h"
#include "base/log.h"
#include "base/net_buf.h"
#include "base/url.h"
#include "http/http_msg.h"
#include "pusher/agent_summary.h"
#include "pusher/media_queue.h"
#include "pusher/pusher_stats.h"
#include "pusher/reconnect_interval.h"
#include "relay/media_proxy.h"
#include "pusher/source_pipeline.h"
#include "pusher/source_factory.h"
#include "pusher/source_open.h"
#include "base/thread_start.h"
#include "base/sys_os.h"
#include "rtp/srtp_library.h"
#include "rtsp/port_alloc.h"
#include "rtsp/rtsp_msg.h"
#include "util/msg_lines.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>


namespace {

struct TaskEvent {
    int32_t code;
    int32_t arg;
    uint32_t run_id; // a reconnect: the run of the agent that asked
    // A rebuild: the pusher to build. Only compared with the waiting list
    // until found there: a reload may have freed it meanwhile.
    PusherConfig* config;
};

// An agent posts at most one reconnect per run, so two agents and the exit
// need three slots; the spare room means a request is never refused.
constexpr uint32_t kTaskQueueSlots = 8;
// Message records at once, per protocol: an agent has at most two clients
// of a protocol (its relayed source and its target, or a tunnel's two
// connections), each with a received message being parsed and a request
// being composed. The pools follow the agent count.
constexpr int kMessagesPerAgent = 4;
constexpr int kMessagePoolCount = kAgentCount * kMessagesPerAgent;
// Every RTSP and HTTP message record takes one text buffer.
constexpr uint32_t kNetBufCount = 2 * kMessagePoolCount;
// Every message record may hold the most lines a message may have, so no
// message can run short of line records while others are held (16 × 512
// records of 64 bytes with their pool links: 512 KiB).
constexpr uint64_t kHdrvCount = static_cast<uint64_t>(kNetBufCount) * msg_lines::kMaxMessageLines;
constexpr uint16_t kFirstRtpPort = 40000;
constexpr uint32_t kStopPollMs = 10;

struct Manager {
    HQUEUE* task_queue = nullptr;
    std::thread task_thread;
    // False once the task thread has left its loop.
    std::atomic<bool> task_running { false };
    // Posted by the stop so that a reconnect pause ends at once.
    SysSem stop_sig = nullptr;
    std::atomic<bool> stopping { false };
    // The agents, at most two at a time, each in its own slot while it
    // exists. The lock guards the slots, not the agents.
    std::mutex agents_lock;
    std::unique_ptr<RSPUA> agents[kAgentCount];
    // Serialises whatever decides which pushers have an agent: the task
    // thread's rebuilds, the first start and a reload. Never held while a
    // reconnect pause runs, so a reload does not wait for one.
    std::mutex apply_lock;
    // Pushers without an agent whose rebuild is queued or pausing (under
    // apply_lock). A rebuild goes ahead only for a pusher still listed here,
    // so a reload that drops or replaces it cancels it.
    std::vector<PusherConfig*> waiting;
    // Guards the links of the pusher list, the settings a reload changes and
    // the failure notes: agents' threads read them while a reload runs.
    std::mutex list_lock;
    uint32_t next_run_id = 0;
    AgentParts parts;
    uint16_t next_port = kFirstRtpPort;
    // Why each configured pusher last failed to start or to open its
    // transfer (its error lines) and at which stage; empty once it runs.
    struct Failure {
        std::string reason;
        PusherStage stage = PusherStage::Build;
    };
    Failure last_failure[kMaxPushers];
};

Manager g_mgr;

// Copies `text` with any user information of a URL removed, for printing.
const char* safe_url(const char* text, char* buf, size_t size)
{
    url_strip_userinfo(text, buf, size);
    return buf;
}

int pusher_count()
{
    int n = 0;
    for (const PusherConfig* p = pusher_settings().pushers; p; p = p->next) {
        ++n;
    }
    return n;
}

PusherSourceKind source_kind_of(const RSPUA& rua)
{
    if (rua.has(RUA_SRC_RELAY)) {
        return PusherSourceKind::Relay;
    }
    if (rua.has(RUA_SRC_DEVICE)) {
        return PusherSourceKind::Device;
    }
    return rua.has(RUA_SRC_FILE) ? PusherSourceKind::File : PusherSourceKind::Unknown;
}

// Releases what an agent that never started took: its source.
void release_unstarted(RSPUA* rua) { rua->source.reset(); }

int config_index_locked(const PusherConfig* config)
{
    int i = 0;
    for (const PusherConfig* p = pusher_settings().pushers; p; p = p->next, ++i) {
        if (p == config) {
            return i;
        }
    }
    return -1;
}

int config_index(const PusherConfig* config)
{
    const std::lock_guard<std::mutex> lock(g_mgr.list_lock);
    return config_index_locked(config);
}

// Waits the reconnect interval, or less when the process is stopping.
void reconnect_pause()
{
    const int interval = reconn_interval();
    sys_os_sig_wait_timeout(g_mgr.stop_sig, static_cast<uint32_t>(interval) * 1000u);
}

void post_event(int code, PusherConfig* config, const char* who)
{
    const TaskEvent ev { code, 0, 0, config };
    if (!hqBufPut(g_mgr.task_queue, &ev)) {
        log_print(LL_ERROR, "%s, hqBufPut failed\r\n", who);
    }
}

Manager::Failure* failure_slot_locked(const PusherConfig* config)
{
    const int index = config_index_locked(config);
    return index >= 0 && index < kMaxPushers ? &g_mgr.last_failure[index] : nullptr;
}

// Takes `config` off the waiting list; false when it was not there.
bool take_waiting(const PusherConfig* config)
{
    const auto it = std::find(g_mgr.waiting.begin(), g_mgr.waiting.end(), config);
    if (it == g_mgr.waiting.end()) {
        return false;
    }
    g_mgr.waiting.erase(it);
    return true;
}

// Builds a pusher. One that cannot start (a file that is not there yet, a
// device not plugged in yet) is tried again after every pause for as long as
// the daemon runs; its lines are written for the first failure and whenever
// the reason changes, not for every attempt. Runs under apply_lock.
void start_pusher(PusherConfig* config, const char* who)
{
    PusherStats* stats = pusher_stats_at(config_index(config));
    if (stats) {
        stats->note_starting();
    }
    RSPUA* rua;
    {
        // Only the preparation is held: once the agent's thread runs, what
        // it and this thread print must come out in the order it happens.
        LogHold hold;
        rua = rtsp_pusher_prepare(config);
        if (rua) {
            hold.release();
            rtsp_pusher_note_success(config, PusherStage::Build);
        } else {
            rtsp_pusher_note_failure(config, hold, PusherStage::Build);
        }
    }
    const bool started = rua && rtsp_pusher_launch(rua);
    if (!started && !g_mgr.stopping) {
        if (stats) {
            stats->note_waiting();
        }
        g_mgr.waiting.push_back(config);
        post_event(PUSHER_EVT_REBUILD, config, who);
    }
}

// Builds a waiting pusher again after the pause, unless a reload took it
// off the list meanwhile (then `config` may be gone: it is not touched).
void rebuild(PusherConfig* config)
{
    reconnect_pause();
    const std::lock_guard<std::mutex> lock(g_mgr.apply_lock);
    if (g_mgr.stopping || !take_waiting(config)) {
        return;
    }
    start_pusher(config, "rtsp_pusher_reconn");
}

void handle_reconnect(int index, uint32_t run_id)
{
    PusherConfig* config = nullptr;
    {
        const std::lock_guard<std::mutex> lock(g_mgr.apply_lock);
        RSPUA* rua = rspua_get_by_index(index);
        if (!rua || !rua->in_use || rua->run_id != run_id) {
            // The agent was released since the event was queued (a reload
            // replaced it, or it was stopped).
            return;
        }
        log_print(LL_INFO, "%s, enter\r\n", "rtsp_pusher_reconn");
        config = rua->config;
        rtsp_rua_stop(rua);
        rspua_free_rua(rua);
        g_mgr.waiting.push_back(config);
    }
    rebuild(config);
    log_print(LL_INFO, "%s, exit\r\n", "rtsp_pusher_reconn");
}

void rtsp_pusher_task()
{
    log_print(LL_INFO, "%s, enter\r\n", "rtsp_pusher_task");
    TaskEvent ev {};
    while (hqBufGet(g_mgr.task_queue, &ev)) {
        if (ev.code == PUSHER_EVT_EXIT) {
            break;
        }
        if (ev.code == PUSHER_EVT_RECONN) {
            handle_reconnect(ev.arg, ev.run_id);
        } else if (ev.code == PUSHER_EVT_REBUILD) {
            rebuild(ev.config);
        }
    }
    log_print(LL_INFO, "%s, exit\r\n", "rtsp_pusher_task");
    g_mgr.task_running = false;
}

} // namespace

bool rtsp_pusher_start1()
{
    PusherSettings& s = pusher_settings();
    if (s.reconn_interval <= 0) {
        s.reconn_interval = kDefaultReconnIntervalSec;
    }
    set_reconn_interval(s.reconn_interval);

    g_mgr.stopping = false;
    pusher_stats_reset_all(pusher_count());
    for (Manager::Failure& f : g_mgr.last_failure) {
        f.reason.clear();
    }
    g_mgr.task_queue = hqCreate(kTaskQueueSlots, sizeof(TaskEvent), HQ_GET_WAIT);
    if (!g_mgr.task_queue) {
        log_print(LL_ERROR, "%s, create task queue failed!!!\r\n", "rtsp_pusher_start1");
        return false;
    }
    g_mgr.stop_sig = sys_os_create_sig();

    sys_buf_init(kNetBufCount, kHdrvCount);
    rtsp_msg_buf_init(kMessagePoolCount);
    http_msg_buf_init(kMessagePoolCount);
    // The RTSP client takes its local RTP/RTCP port pairs from our counter.
    rtsp_set_port_allocator(rtsp_get_udp_port);

    g_mgr.task_running = true;
    if (!start_thread(g_mgr.task_thread, rtsp_pusher_task)) {
        g_mgr.task_running = false;
    }

    const std::lock_guard<std::mutex> lock(g_mgr.apply_lock);
    g_mgr.waiting.clear();
    for (PusherConfig* p = s.pushers; p; p = p->next) {
        start_pusher(p, "rtsp_pusher_start1");
    }
    return true;
}

namespace {

// The agent built from `config`, or null.
RSPUA* agent_of(const PusherConfig* config)
{
    const std::lock_guard<std::mutex> lock(g_mgr.agents_lock);
    for (const auto& slot : g_mgr.agents) {
        if (slot && slot->config == config) {
            return slot.get();
        }
    }
    return nullptr;
}

// Stops a pusher for good: its agent, or the rebuild it waits for.
// Runs under apply_lock.
void drop_pusher(const PusherConfig* config)
{
    take_waiting(config);
    if (RSPUA* rua = agent_of(config)) {
        rtsp_rua_stop(rua);
        rspua_free_rua(rua);
    }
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
    const std::lock_guard<std::mutex> apply(g_mgr.apply_lock);
    std::vector<PusherConfig*> fresh = list_of(next.pushers);
    next.pushers = nullptr;
    if (g_mgr.stopping) {
        for (PusherConfig* p : fresh) {
            std::free(p);
        }
        return;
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
        const std::lock_guard<std::mutex> lock(g_mgr.list_lock);
        Manager::Failure failures[kMaxPushers];
        PusherConfig** tail = &cur.pushers;
        for (size_t i = 0; i < fresh.size(); ++i) {
            PusherConfig* p = fresh[i];
            if (const int j = match[i]; j >= 0) {
                std::free(p);
                p = olds[static_cast<size_t>(j)];
                if (i < kMaxPushers && j < kMaxPushers) {
                    failures[i] = std::move(g_mgr.last_failure[j]);
                }
            } else {
                added.push_back(p);
            }
            *tail = p;
            tail = &p->next;
        }
        *tail = nullptr;
        for (int i = 0; i < kMaxPushers; ++i) {
            g_mgr.last_failure[i] = std::move(failures[i]);
        }
        int previous[kMaxPushers];
        for (int i = 0; i < kMaxPushers; ++i) {
            previous[i] = static_cast<size_t>(i) < fresh.size() ? match[static_cast<size_t>(i)] : -1;
        }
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
    {
        const std::lock_guard<std::mutex> lock(g_mgr.list_lock);
        Manager::Failure* last = failure_slot_locked(config);
        if (last && last->reason == reason) {
            hold.discard();
            return;
        }
        index = config_index_locked(config);
        interval = pusher_settings().reconn_interval;
        if (last) {
            last->reason = reason;
            last->stage = stage;
        }
    }
    hold.release();
    log_print(LL_ERROR, "%s, pusher %d failed, trying again every %d s; the same failure is not logged again\r\n",
        "rtsp_pusher_note_failure", index + 1, interval);
}

void rtsp_pusher_note_success(const PusherConfig* config, PusherStage stage)
{
    int index = -1;
    {
        const std::lock_guard<std::mutex> lock(g_mgr.list_lock);
        Manager::Failure* last = failure_slot_locked(config);
        if (!last || last->reason.empty() || last->stage > stage) {
            return;
        }
        last->reason.clear();
        index = config_index_locked(config);
    }
    log_print(LL_INFO, "%s, pusher %d is up again\r\n", "rtsp_pusher_note_success", index + 1);
}

void rtsp_pusher_stop()
{
    g_mgr.stopping = true;
    sys_os_sig_sign(g_mgr.stop_sig);

    // The task thread is the queue's only consumer: post the exit event and
    // let it drain what is ahead. A full queue frees a slot as soon as the
    // thread takes the next event.
    if (g_mgr.task_thread.joinable()) {
        const TaskEvent exit_ev { PUSHER_EVT_EXIT, 0, 0, nullptr };
        while (!hqBufPut(g_mgr.task_queue, &exit_ev) && g_mgr.task_running) {
            sys_os_sleep_ms(kStopPollMs);
        }
        join_thread(g_mgr.task_thread);
    }

    // Every agent stops first (each may still be sending), then all go.
    for (int i = 0; i < kAgentCount; ++i) {
        if (RSPUA* rua = rspua_get_by_index(i)) {
            rtsp_rua_stop(rua);
        }
    }
    for (int i = 0; i < kAgentCount; ++i) {
        rspua_free_rua(rspua_get_by_index(i));
    }
    release_kept_media_sources();

    free_pusher_configs();
    hqDelete(g_mgr.task_queue);
    g_mgr.task_queue = nullptr;
    sys_os_destroy_sig_mutex(g_mgr.stop_sig);
    g_mgr.stop_sig = nullptr;
    rtsp_msg_buf_deinit();
    http_msg_buf_deinit();
    sys_buf_deinit();
    rtp_srtp_library_shutdown();
    log_close();
}

RSPUA* rtsp_pusher_prepare(PusherConfig* config)
{
    RSPUA* rua = rspua_get_idle_rua();
    if (!rua) {
        log_print(LL_ERROR, "%s, rmua_get_idle_rua return null\r\n", "rtsp_pusher_init");
        return nullptr;
    }
    if (g_mgr.parts.source) {
        rua->source = g_mgr.parts.source(*config);
    }
    if (g_mgr.parts.output) {
        rua->output = g_mgr.parts.output(*config);
    }
    rua->owner.failed = rtsp_commit_reconn;
    rua->stats = pusher_stats_at(config_index(config));
    rua->owner.open_failed = [](RSPUA* r, LogHold& hold) { rtsp_pusher_note_failure(r->config, hold, PusherStage::Open); };
    rua->owner.opened = [](RSPUA* r) { rtsp_pusher_note_success(r->config, PusherStage::Open); };
    std::snprintf(rua->src, sizeof(rua->src), "%s", config->src);
    char safe[256];
    safe_url(config->src, safe, sizeof(safe));

    if (!rtsp_parse_src(rua, config)) {
        log_print(LL_ERROR, "%s, invalid src %s\r\n", "rtsp_pusher_init", safe);
        release_unstarted(rua);
        rspua_free_rua(rua);
        return nullptr;
    }
    rua->config = config;
    rua->transfer = config->transfer;

    if ((config->flags & PUSHER_FLAG_VIDEO) && rua->has(RUA_HAS_VIDEO)) {
        rua->video = config->video;
    } else {
        rua->clear_flag(RUA_HAS_VIDEO);
    }
    if (config->flags & PUSHER_FLAG_AUDIO) {
        rua->audio = config->audio;
        if (!rua->has(RUA_HAS_AUDIO)) {
            rua->set_flag(RUA_GEN_AUDIO);
        }
    } else {
        rua->clear_flag(RUA_HAS_AUDIO);
    }
    if (config->flags & PUSHER_FLAG_METADATA) {
        rua->set_flag(RUA_HAS_METADATA);
    }
    if (config->flags & PUSHER_FLAG_SRTP) {
        rua->set_flag(RUA_SRTP);
    }

    if (!rtsp_media_init(rua)) {
        log_print(LL_ERROR, "%s, %s, rtsp_media_init failed\r\n", "rtsp_pusher_init", safe);
        release_unstarted(rua);
        rspua_free_rua(rua);
        return nullptr;
    }

    if (!rua->has(RUA_HAS_VIDEO) && !rua->has(RUA_HAS_AUDIO)) {
        log_print(LL_ERROR, "%s, %s has none of the configured media\r\n", "rtsp_pusher_init", safe);
        release_unstarted(rua);
        rspua_free_rua(rua);
        return nullptr;
    }
    if (rua->stats) {
        rua->stats->set_source_kind(source_kind_of(*rua));
    }
    return rua;
}

bool rtsp_pusher_init(PusherConfig* config)
{
    RSPUA* rua = rtsp_pusher_prepare(config);
    return rua && rtsp_pusher_launch(rua);
}

bool rtsp_pusher_launch(RSPUA* rua)
{
    rspua_set_used(rua);
    if (rtsp_rua_start(rua)) {
        return true;
    }
    release_unstarted(rua);
    rspua_free_rua(rua);
    return false;
}

void rtsp_commit_reconn(RSPUA* rua)
{
    if (!rua) {
        return;
    }
    // Whoever clears `running` first owns the reconnect: exactly one event
    // per agent run, however many threads report the failure at once.
    if (!rua->running.exchange(false)) {
        return;
    }
    if (rua->stats) {
        rua->stats->note_waiting();
    }
    const TaskEvent ev { PUSHER_EVT_RECONN, rspua_get_index(rua), rua->run_id, nullptr };
    if (!hqBufPut(g_mgr.task_queue, &ev)) {
        log_print(LL_ERROR, "%s, hqBufPut failed\r\n", "rtsp_commit_reconn");
    }
}

bool rtsp_rua_start(RSPUA* rua)
{
    rua->running = true;
    console_print("start pusher : \r\n");
    print_agent_summary(rua);
    char src[256];
    char url[256];
    log_print(LL_INFO, "%s, start pusher. src(%s), mode(%d), rtspurl(%s), ip(%s), vport(%d), aport(%d)\r\n",
        "rtsp_rua_start", safe_url(rua->src, src, sizeof(src)), rua->transfer.mode,
        safe_url(rua->transfer.rtspurl, url, sizeof(url)), rua->transfer.ip, rua->transfer.vport,
        rua->transfer.aport);
    std::lock_guard<std::mutex> lock(rua->source_thread_lock);
    if (!rua->source || !start_thread(rua->source_thread, [rua] { run_source_pipeline(rua); })) {
        rua->running = false;
        return false;
    }
    return true;
}

void rtsp_rua_stop(RSPUA* rua)
{
    rua->running = false;
    std::lock_guard<std::mutex> lock(rua->source_thread_lock);
    join_thread(rua->source_thread);
}

RSPUA* rspua_get_idle_rua()
{
    std::lock_guard<std::mutex> lock(g_mgr.agents_lock);
    for (auto& slot : g_mgr.agents) {
        if (!slot) {
            slot = std::make_unique<RSPUA>();
            slot->run_id = ++g_mgr.next_run_id;
            return slot.get();
        }
    }
    log_print(LL_ERROR, "%s, don't have idle rtmp rmua!!!\r\n", "rspua_get_idle_rua");
    return nullptr;
}

void rspua_free_rua(RSPUA* rua)
{
    std::unique_ptr<RSPUA> gone;
    {
        std::lock_guard<std::mutex> lock(g_mgr.agents_lock);
        for (auto& slot : g_mgr.agents) {
            if (rua && slot.get() == rua) {
                gone = std::move(slot);
            }
        }
    }
    // Destroyed outside the lock: it waits for the agent's threads.
}

void rspua_set_used(RSPUA* rua) { rua->in_use = true; }

int rspua_get_index(RSPUA* rua)
{
    std::lock_guard<std::mutex> lock(g_mgr.agents_lock);
    for (int i = 0; i < kAgentCount; ++i) {
        if (rua && g_mgr.agents[i].get() == rua) {
            return i;
        }
    }
    return -1;
}

RSPUA* rspua_get_by_index(int index)
{
    if (index < 0 || index >= kAgentCount) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_mgr.agents_lock);
    return g_mgr.agents[index].get();
}

void rtsp_pusher_set_parts(const AgentParts& parts) { g_mgr.parts = parts; }

uint16_t rtsp_get_udp_port()
{
    SysSemGuard guard(sys_os_global_mutex(SysGlobalLock::RtpPort));
    const uint16_t port = g_mgr.next_port;
    g_mgr.next_port = (port >= 65534) ? kFirstRtpPort : static_cast<uint16_t>(port + 2);
    return port;
}

int rtsp_pusher_source_connected(int slot)
{
    // The agent exists while it is in its slot, its proxy while it is set.
    const std::lock_guard<std::mutex> lock(g_mgr.agents_lock);
    for (const auto& rua : g_mgr.agents) {
        if (rua && rua->has(RUA_SRC_RELAY) && rua->config && config_index(rua->config) == slot) {
            const std::lock_guard<std::mutex> proxy_lock(rua->proxy_lock);
            return rua->proxy && rua->proxy->sourceUp() ? 1 : 0;
        }
    }
    return -1;
}

// Building one agent for a configured pusher: its parts, its source opened
// and prepared, its source thread started; and a failed agent's request to
// be rebuilt.

#include "pusher/manager_state.h"

#include "base/log.h"
#include "base/thread_start.h"
#include "pusher/agent_slots.h"
#include "pusher/agent_summary.h"
#include "pusher/media_output.h"
#include "pusher/pusher_manager.h"
#include "pusher/pusher_stats.h"
#include "pusher/source_pipeline.h"

#include <cstdio>

using namespace pusher_mgr;

namespace {

// What agents are made of; set by tests.
AgentParts g_parts;

// Releases what an agent that never started took: its source.
void release_unstarted(RSPUA* rua) { rua->set_source(nullptr); }

} // namespace

// Builds a pusher. One that cannot start (a file that is not there yet, a
// device not plugged in yet) is tried again after every pause for as long as
// the daemon runs; its lines are written for the first failure and whenever
// the reason changes, not for every attempt. Runs under apply_lock.
void pusher_mgr::start_pusher(PusherConfig* config, const char* who)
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
    if (!started && !manager().stopping) {
        if (stats) {
            stats->note_waiting();
        }
        post_event(PUSHER_EVT_REBUILD, add_waiting(config), who);
    }
}

RSPUA* rtsp_pusher_prepare(PusherConfig* config)
{
    RSPUA* rua = rspua_get_idle_rua();
    if (!rua) {
        log_print(LL_ERROR, "%s, rmua_get_idle_rua return null\r\n", "rtsp_pusher_init");
        return nullptr;
    }
    if (g_parts.source) {
        rua->set_source(g_parts.source(*config));
    }
    if (g_parts.output) {
        rua->output = g_parts.output(*config);
    }
    rua->owner.failed = rtsp_commit_reconn;
    rua->stats = pusher_stats_at(config_index(config));
    rua->owner.open_failed = [](RSPUA* r, LogHold& hold) { rtsp_pusher_note_failure(r->config, hold, PusherStage::Open); };
    rua->owner.opened = [](RSPUA* r) { rtsp_pusher_note_success(r->config, PusherStage::Open); };
    std::snprintf(rua->src, sizeof(rua->src), "%s", config->src);
    std::snprintf(rua->name, sizeof(rua->name), "%s", config->name);
    char safe[256];
    safe_url(config->src, safe, sizeof(safe));

    if (!open_agent_source(*rua)) {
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

    if (!prepare_agent_source(*rua, config)) {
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
        rua->stats->set_source_kind(rua->source_kind);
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
    const TaskEvent ev { PUSHER_EVT_RECONN, rspua_get_index(rua), rua->run_id, 0 };
    if (!hqBufPut(manager().task_queue, &ev)) {
        log_print(LL_ERROR, "%s, hqBufPut failed\r\n", "rtsp_commit_reconn");
    }
}

bool rtsp_rua_start(RSPUA* rua)
{
    rua->running = true;
    print_pusher_heading("start", rua->name);
    print_agent_summary(rua->src, rua->transfer);
    char src[256];
    char url[256];
    log_print(LL_INFO, "%s, start pusher%s. src(%s), mode(%d), rtspurl(%s), ip(%s), vport(%d), aport(%d)\r\n",
        "rtsp_rua_start", quoted_name(rua->name).text, safe_url(rua->src, src, sizeof(src)), rua->transfer.mode,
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

void rtsp_pusher_set_parts(const AgentParts& parts) { g_parts = parts; }

// The slots the agents live in, at most kAgentCount at a time, and what
// the rest of the manager asks of them: the agent of a pusher or of a run,
// stopping one or all, and whether an agent's relayed source is connected.

#include "pusher/agent_slots.h"

#include "base/log.h"

#include <memory>
#include <mutex>

namespace {

struct Slots {
    // Each agent in its own slot while it exists. The lock guards the
    // slots, not the agents.
    std::mutex lock;
    std::unique_ptr<RSPUA> agents[kAgentCount];
    uint32_t next_run_id = 0;
};

Slots g_slots;

// The agent built from `config`, or null.
RSPUA* agent_of(const PusherConfig* config)
{
    const std::lock_guard<std::mutex> lock(g_slots.lock);
    for (const auto& slot : g_slots.agents) {
        if (slot && slot->config == config) {
            return slot.get();
        }
    }
    return nullptr;
}

} // namespace

RSPUA* rspua_get_idle_rua()
{
    std::lock_guard<std::mutex> lock(g_slots.lock);
    for (auto& slot : g_slots.agents) {
        if (!slot) {
            slot = std::make_unique<RSPUA>();
            slot->run_id = ++g_slots.next_run_id;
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
        std::lock_guard<std::mutex> lock(g_slots.lock);
        for (auto& slot : g_slots.agents) {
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
    std::lock_guard<std::mutex> lock(g_slots.lock);
    for (int i = 0; i < kAgentCount; ++i) {
        if (rua && g_slots.agents[i].get() == rua) {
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
    std::lock_guard<std::mutex> lock(g_slots.lock);
    return g_slots.agents[index].get();
}

void stop_agent_of(const PusherConfig* config)
{
    if (RSPUA* rua = agent_of(config)) {
        rtsp_rua_stop(rua);
        rspua_free_rua(rua);
    }
}

PusherConfig* agent_run_config(int slot, uint32_t run_id)
{
    const RSPUA* rua = rspua_get_by_index(slot);
    return rua && rua->in_use && rua->run_id == run_id ? rua->config : nullptr;
}

void stop_agent_in(int slot)
{
    if (RSPUA* rua = rspua_get_by_index(slot)) {
        rtsp_rua_stop(rua);
        rspua_free_rua(rua);
    }
}

void stop_all_agents()
{
    // Every agent stops first (each may still be sending), then all go.
    for (int i = 0; i < kAgentCount; ++i) {
        if (RSPUA* rua = rspua_get_by_index(i)) {
            rtsp_rua_stop(rua);
        }
    }
    for (int i = 0; i < kAgentCount; ++i) {
        rspua_free_rua(rspua_get_by_index(i));
    }
}

int agent_source_connected(const PusherConfig* config)
{
    // The agent exists while it is in its slot, its source while it is set.
    const std::lock_guard<std::mutex> lock(g_slots.lock);
    for (const auto& rua : g_slots.agents) {
        if (rua && rua->source_kind == PusherSourceKind::Relay && config && rua->config == config) {
            const std::lock_guard<std::mutex> source_lock(rua->source_lock);
            return rua->source && rua->source->source_up() ? 1 : 0;
        }
    }
    return -1;
}

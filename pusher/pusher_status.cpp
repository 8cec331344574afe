// What the status endpoint asks the manager beyond the pushers' records:
// whether a pusher's relayed source is connected, and its name.

#include "pusher/manager_state.h"

#include "pusher/agent_slots.h"
#include "pusher/pusher_manager.h"

#include <mutex>

using namespace pusher_mgr;

int rtsp_pusher_source_connected(int slot)
{
    const PusherConfig* config = nullptr;
    {
        const std::lock_guard<std::mutex> lock(manager().list_lock);
        int i = 0;
        for (const PusherConfig* p = pusher_settings().pushers; p; p = p->next, ++i) {
            if (i == slot) {
                config = p;
                break;
            }
        }
    }
    return config ? agent_source_connected(config) : -1;
}

std::string rtsp_pusher_name(int slot)
{
    const std::lock_guard<std::mutex> lock(manager().list_lock);
    int i = 0;
    for (const PusherConfig* p = pusher_settings().pushers; p; p = p->next, ++i) {
        if (i == slot) {
            return p->name;
        }
    }
    return {};
}

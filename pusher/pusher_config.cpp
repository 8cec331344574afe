#include "pusher/pusher_config.h"

#include <cstdlib>

PusherSettings& pusher_settings()
{
    static PusherSettings settings {};
    return settings;
}

void free_pusher_configs()
{
    PusherSettings& s = pusher_settings();
    PusherConfig* cfg = s.pushers;
    s.pushers = nullptr;
    while (cfg) {
        PusherConfig* next = cfg->next;
        std::free(cfg);
        cfg = next;
    }
}

#include "pusher/pusher_config.h"

#include <cstdlib>

PusherSettings& rtsp_settings()
{
    static PusherSettings settings {};
    return settings;
}

void rtsp_free_pushers()
{
    PusherSettings& s = rtsp_settings();
    PusherConfig* cfg = s.pushers;
    s.pushers = nullptr;
    while (cfg) {
        PusherConfig* next = cfg->next;
        std::free(cfg);
        cfg = next;
    }
}

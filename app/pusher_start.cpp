#include "app/pusher_start.h"

#include "app/config.h"
#include "base/log.h"
#include "pusher/pusher_manager.h"

#include <cstdio>

bool rtsp_pusher_start(const char* path)
{
    std::printf("Wrenfield rtsp pusher %s\r\n", kBannerVersion);

    rtsp_config_reset();
    const char* cfg_path = (path && path[0]) ? path : kDefaultConfigFile;

    log_init(kLogFileName);

    if (!rtsp_read_config(cfg_path)) {
        std::printf("Read config file %s failed!!!\r\n", cfg_path);
        log_print(LL_ERROR, "%s, read config file %s failed\r\n", "rtsp_pusher_start", cfg_path);
        return false;
    }

    const PusherSettings& s = pusher_settings();
    if (s.log_enable) {
        log_set_level(s.log_level);
    } else {
        log_close();
    }
    rtsp_config_log_notes();
    return rtsp_pusher_start1();
}

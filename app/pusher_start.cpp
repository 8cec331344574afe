#include "app/pusher_start.h"

#include "app/config.h"
#include "base/log.h"
#include "pusher/pusher_config.h"
#include "pusher/pusher_manager.h"

#include <cstdio>
#include <string>

namespace {

// Whether the log file is open: a reload that enables the log opens it,
// one that keeps it enabled must not (opening moves on to the next file).
bool g_log_open = false;

void apply_log_settings(const PusherSettings& s)
{
    if (s.log_enable) {
        if (!g_log_open) {
            g_log_open = log_init(kLogFileName) == 0;
        }
        log_set_level(s.log_level);
    } else {
        log_close();
        g_log_open = false;
    }
}

} // namespace

bool rtsp_pusher_start(const char* path)
{
    std::printf("Wrenfield rtsp pusher %s\r\n", kBannerVersion);

    rtsp_config_reset();
    const char* cfg_path = (path && path[0]) ? path : kDefaultConfigFile;

    log_init(kLogFileName);
    g_log_open = true;

    if (!rtsp_read_config(cfg_path)) {
        std::printf("Read config file %s failed!!!\r\n", cfg_path);
        log_print(LL_ERROR, "%s, read config file %s failed\r\n", "rtsp_pusher_start", cfg_path);
        return false;
    }

    apply_log_settings(pusher_settings());
    rtsp_config_log_notes();
    return rtsp_pusher_start1();
}

bool rtsp_pusher_reload(const char* path)
{
    const char* cfg_path = (path && path[0]) ? path : kDefaultConfigFile;
    PusherSettings next {};
    std::string why;
    if (!rtsp_load_config(cfg_path, next, why)) {
        std::printf("Reload of config file %s failed: %s, the pushers run on unchanged\r\n", cfg_path, why.c_str());
        log_print(LL_ERROR, "%s, config file %s not reloaded: %s; the pushers run on unchanged\r\n",
            "rtsp_pusher_reload", cfg_path, why.c_str());
        return false;
    }
    // A file with errors would stop or change streams it was not meant to:
    // it is not put in force at all, whatever else it changes.
    std::string first;
    if (const int errors = rtsp_config_errors(&first); errors > 0) {
        rtsp_config_print_notes();
        std::printf("Reload of config file %s refused: %d errors (the first: %s), the pushers run on unchanged\r\n",
            cfg_path, errors, first.c_str());
        log_print(LL_ERROR,
            "%s, reload of config file %s refused: %d errors, the first: %s; the pushers run on unchanged\r\n",
            "rtsp_pusher_reload", cfg_path, errors, first.c_str());
        free_pusher_list(next.pushers);
        return false;
    }
    log_print(LL_INFO, "%s, config file %s read\r\n", "rtsp_pusher_reload", cfg_path);
    // The file's own log settings decide whether what it has to say is
    // written, as at start.
    apply_log_settings(next);
    rtsp_config_log_notes();
    rtsp_pusher_apply_config(next);
    return true;
}

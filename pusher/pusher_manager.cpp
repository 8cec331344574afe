#include "pusher/pusher_manager.h"

#include "base/hqueue.h"
#include "base/log.h"
#include "base/net_buf.h"
#include "base/url.h"
#include "base/pps.h"
#include "base/sys_os.h"
#include "relay/rtmp_log.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include <srtp2/srtp.h>

namespace {

struct TaskEvent {
    int32_t code;
    int32_t arg;
};

// Room for three pending events: one reconnect per agent and the exit.
constexpr uint32_t kTaskQueueSlots = 4;
constexpr uint32_t kNetBufCount = 8;
constexpr uint16_t kFirstRtpPort = 40000;
constexpr uint32_t kStopPollMs = 10;

struct Manager {
    HQUEUE* task_queue = nullptr;
    std::atomic<pthread_t> task_thread { 0 };
    // Posted by the stop so that a reconnect pause ends at once.
    SysSem stop_sig = nullptr;
    std::atomic<bool> stopping { false };
    PPSN_CTX* agent_fl = nullptr;
    PPSN_CTX* agent_ul = nullptr;
    uint16_t next_port = kFirstRtpPort;
};

Manager g_mgr;

// Copies `text` with any user information of a URL removed, for printing.
const char* safe_url(const char* text, char* buf, size_t size)
{
    url_strip_userinfo(text, buf, size);
    return buf;
}

// Classifies the source and prepares it. Source pipelines are not part of
// this build yet, so every source is refused.
bool rtsp_prepare_source(RSPUA* /*rua*/) { return false; }

void handle_reconnect(int index)
{
    RSPUA* rua = rspua_get_by_index(index);
    if (!rua || !rua->in_use) {
        // The agent was released since the event was queued.
        return;
    }
    log_print(LL_INFO, "%s, enter\r\n", "rtsp_pusher_reconn");
    PusherConfig* config = rua->config;
    rtsp_rua_stop(rua);
    rspua_free_rua(rua);

    // Keep trying: the daemon exists to keep its pushers alive. The pause is
    // cut short when the process is asked to stop.
    while (!g_mgr.stopping) {
        const int interval = rtsp_settings().reconn_interval;
        sys_os_sig_wait_timeout(g_mgr.stop_sig, static_cast<uint32_t>(interval) * 1000u);
        if (g_mgr.stopping || rtsp_pusher_init(config)) {
            break;
        }
    }
    log_print(LL_INFO, "%s, exit\r\n", "rtsp_pusher_reconn");
}

void* rtsp_pusher_task(void*)
{
    log_print(LL_INFO, "%s, enter\r\n", "rtsp_pusher_task");
    TaskEvent ev {};
    while (hqBufGet(g_mgr.task_queue, &ev)) {
        if (ev.code == PUSHER_EVT_EXIT) {
            break;
        }
        if (ev.code == PUSHER_EVT_RECONN) {
            handle_reconnect(ev.arg);
        }
    }
    log_print(LL_INFO, "%s, exit\r\n", "rtsp_pusher_task");
    g_mgr.task_thread = 0;
    return nullptr;
}

} // namespace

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

    const PusherSettings& s = rtsp_settings();
    if (s.log_enable) {
        log_set_level(s.log_level);
    } else {
        log_close();
    }
    return rtsp_pusher_start1();
}

bool rtsp_pusher_start1()
{
    PusherSettings& s = rtsp_settings();
    if (s.reconn_interval <= 0) {
        s.reconn_interval = kDefaultReconnIntervalSec;
    }

    g_mgr.stopping = false;
    g_mgr.task_queue = hqCreate(kTaskQueueSlots, sizeof(TaskEvent), HQ_GET_WAIT);
    if (!g_mgr.task_queue) {
        log_print(LL_ERROR, "%s, create task queue failed!!!\r\n", "rtsp_pusher_start1");
        return false;
    }
    g_mgr.stop_sig = sys_os_create_sig();

    // The pools exist before the task thread can touch them.
    g_mgr.agent_fl = pps_ctx_fl_init(kAgentCount, sizeof(RSPUA), true);
    g_mgr.agent_ul = g_mgr.agent_fl ? pps_ctx_ul_init(g_mgr.agent_fl, true) : nullptr;
    sys_buf_init(kNetBufCount);

    g_mgr.task_thread = sys_os_create_thread(rtsp_pusher_task, nullptr);

    rtmp_log_install(s.log_level);

    if (srtp_init() != srtp_err_status_ok) {
        log_print(LL_ERROR, "libsrtp init failed\r\n");
    }

    for (PusherConfig* p = s.pushers; p; p = p->next) {
        rtsp_pusher_init(p);
    }
    return true;
}

void rtsp_pusher_stop()
{
    g_mgr.stopping = true;
    sys_os_sig_sign(g_mgr.stop_sig);

    // The task thread is the queue's only consumer: post the exit event and
    // let it drain what is ahead. A full queue frees a slot as soon as the
    // thread takes the next event.
    if (g_mgr.task_thread) {
        const TaskEvent exit_ev { PUSHER_EVT_EXIT, 0 };
        while (!hqBufPut(g_mgr.task_queue, &exit_ev) && g_mgr.task_thread) {
            sys_os_sleep_ms(kStopPollMs);
        }
        while (g_mgr.task_thread) {
            sys_os_sleep_ms(kStopPollMs);
        }
    }

    if (g_mgr.agent_ul) {
        for (void* p = pps_lookup_start(g_mgr.agent_ul); p; p = pps_lookup_next(g_mgr.agent_ul, p)) {
            rtsp_rua_stop(static_cast<RSPUA*>(p));
        }
        pps_lookup_end(g_mgr.agent_ul);
    }

    rtsp_free_pushers();
    if (g_mgr.agent_ul) {
        pps_ctx_ul_free(g_mgr.agent_ul);
        g_mgr.agent_ul = nullptr;
    }
    if (g_mgr.agent_fl) {
        pps_ctx_fl_free(g_mgr.agent_fl);
        g_mgr.agent_fl = nullptr;
    }
    hqDelete(g_mgr.task_queue);
    g_mgr.task_queue = nullptr;
    sys_os_destroy_sig_mutex(g_mgr.stop_sig);
    g_mgr.stop_sig = nullptr;
    sys_buf_deinit();
    srtp_shutdown();
    log_close();
}

bool rtsp_pusher_init(PusherConfig* config)
{
    RSPUA* rua = rspua_get_idle_rua();
    if (!rua) {
        log_print(LL_ERROR, "%s, rmua_get_idle_rua return null\r\n", "rtsp_pusher_init");
        return false;
    }
    std::snprintf(rua->src, sizeof(rua->src), "%s", config->src);
    rua->config = config;
    rua->transfer = config->transfer;

    if (!rtsp_prepare_source(rua)) {
        char safe[256];
        log_print(LL_ERROR, "%s, invalid src %s\r\n", "rtsp_pusher_init", safe_url(config->src, safe, sizeof(safe)));
        rspua_free_rua(rua);
        return false;
    }

    if (rua->media_flags & (RUA_HAS_VIDEO | RUA_HAS_AUDIO)) {
        rtsp_rua_start(rua);
        rspua_set_used(rua);
        return true;
    }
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
    const TaskEvent ev { PUSHER_EVT_RECONN, rspua_get_index(rua) };
    if (!hqBufPut(g_mgr.task_queue, &ev)) {
        log_print(LL_ERROR, "%s, hqBufPut failed\r\n", "rtsp_commit_reconn");
    }
}

void rtsp_print_rua_summary(const RSPUA* rua)
{
    char safe[256];
    std::printf("\tsrc : %s\r\n", safe_url(rua->src, safe, sizeof(safe)));
    switch (rua->transfer.mode) {
    case TRANSFER_TCP:
        std::printf("\tprotocol : TCP\r\n");
        break;
    case TRANSFER_UDP:
        std::printf("\tprotocol : UDP\r\n");
        break;
    case TRANSFER_RTSP:
        break;
    default:
        std::printf("\tprotocol : Unknow\r\n");
        break;
    }
    if (rua->transfer.mode == TRANSFER_RTSP) {
        std::printf("\tprotocol : RTSP\r\n\trtspurl : %s\r\n", safe_url(rua->transfer.rtspurl, safe, sizeof(safe)));
    } else {
        std::printf("\tip : %s, vport : %d, aport : %d\r\n", rua->transfer.ip, rua->transfer.vport, rua->transfer.aport);
    }
}

bool rtsp_rua_start(RSPUA* rua)
{
    rua->running = true;
    std::printf("start pusher : \r\n");
    rtsp_print_rua_summary(rua);
    char src[256];
    char url[256];
    log_print(LL_INFO, "%s, start pusher. src(%s), mode(%d), rtspurl(%s), ip(%s), vport(%d), aport(%d)\r\n",
        "rtsp_rua_start", safe_url(rua->src, src, sizeof(src)), rua->transfer.mode,
        safe_url(rua->transfer.rtspurl, url, sizeof(url)), rua->transfer.ip, rua->transfer.vport,
        rua->transfer.aport);
    return true;
}

void rtsp_rua_stop(RSPUA* rua)
{
    rua->running = false;
    while (rua->source_thread.load() != 0) {
        sys_os_sleep_ms(kStopPollMs);
    }
}

RSPUA* rspua_get_idle_rua()
{
    void* unit = pps_fl_pop(g_mgr.agent_fl);
    if (!unit) {
        log_print(LL_ERROR, "%s, don't have idle rtmp rmua!!!\r\n", "rspua_get_idle_rua");
        return nullptr;
    }
    return new (unit) RSPUA {};
}

void rspua_free_rua(RSPUA* rua)
{
    if (!rua) {
        return;
    }
    if (rua->in_use) {
        pps_ctx_ul_del(g_mgr.agent_ul, rua);
    }
    rua->~RSPUA();
    std::memset(static_cast<void*>(rua), 0, sizeof(RSPUA));
    pps_fl_push(g_mgr.agent_fl, rua);
}

void rspua_set_used(RSPUA* rua)
{
    if (pps_ctx_ul_add(g_mgr.agent_ul, rua)) {
        rua->in_use = true;
    }
}

int rspua_get_index(RSPUA* rua) { return pps_get_index(g_mgr.agent_fl, rua); }

RSPUA* rspua_get_by_index(int index)
{
    if (index < 0) {
        return nullptr;
    }
    return static_cast<RSPUA*>(pps_get_node_by_index(g_mgr.agent_fl, static_cast<uint32_t>(index)));
}

uint16_t rtsp_get_udp_port()
{
    SysSemGuard guard(sys_os_global_mutex(SysGlobalLock::RtpPort));
    const uint16_t port = g_mgr.next_port;
    g_mgr.next_port = (port >= 65534) ? kFirstRtpPort : static_cast<uint16_t>(port + 2);
    return port;
}

// Starting and stopping the pusher manager: the process-wide libraries and
// message pools, the task thread, the first start of every configured
// pusher and the teardown of everything.

#include "pusher/manager_state.h"

#include "base/hqueue.h"
#include "base/log.h"
#include "base/net_buf.h"
#include "base/sys_os.h"
#include "base/thread_start.h"
#include "http/http_msg.h"
#include "pusher/agent_slots.h"
#include "pusher/pusher_manager.h"
#include "pusher/pusher_stats.h"
#include "pusher/reconnect_interval.h"
#include "pusher/source_factory.h"
#include "rtp/srtp_library.h"
#include "rtsp/port_alloc.h"
#include "rtsp/rtsp_msg.h"
#include "util/msg_lines.h"

#include <mutex>

using namespace pusher_mgr;

namespace {

// An agent posts at most one reconnect per run, so the agents and the exit
// need one slot more than there are agents; the spare room means a request
// is never refused.
constexpr uint32_t kTaskQueueSlots = kAgentCount + 8;
// Message records at once, per protocol: an agent has at most two clients
// of a protocol (its relayed source and its target, or a tunnel's two
// connections), each with a received message being parsed and a request
// being composed. The pools follow the agents the start allows (its
// max_pushers), so a daemon of two pushers costs what it always did.
constexpr int kMessagesPerAgent = 4;
int message_pool_count(int agents) { return agents * kMessagesPerAgent; }
// Every RTSP and HTTP message record takes one text buffer.
uint32_t net_buf_count(int agents) { return static_cast<uint32_t>(2 * message_pool_count(agents)); }
// Every message record may hold the most lines a message may have, so no
// message can run short of line records while others are held (for two
// agents, 16 × 512 records of 64 bytes with their pool links: 512 KiB).
uint64_t hdrv_count(int agents) { return static_cast<uint64_t>(net_buf_count(agents)) * msg_lines::kMaxMessageLines; }
constexpr uint32_t kStopPollMs = 10;

} // namespace

Manager& pusher_mgr::manager()
{
    static Manager m;
    return m;
}

bool rtsp_pusher_start1()
{
    PusherSettings& s = pusher_settings();
    if (s.reconn_interval <= 0) {
        s.reconn_interval = kDefaultReconnIntervalSec;
    }
    set_reconn_interval(s.reconn_interval);

    manager().stopping = false;
    pusher_stats_reset_all(pusher_count());
    clear_failure_notes();
    manager().task_queue = hqCreate(kTaskQueueSlots, sizeof(TaskEvent), HQ_GET_WAIT);
    if (!manager().task_queue) {
        log_print(LL_ERROR, "%s, create task queue failed!!!\r\n", "rtsp_pusher_start1");
        return false;
    }
    manager().stop_sig = sys_os_create_sig();

    manager().capacity = pusher_limit(s);
    sys_buf_init(net_buf_count(manager().capacity), hdrv_count(manager().capacity));
    rtsp_msg_buf_init(message_pool_count(manager().capacity));
    http_msg_buf_init(message_pool_count(manager().capacity));
    // The RTSP client takes its local RTP/RTCP port pairs from our counter.
    rtsp_set_port_allocator(rtsp_get_udp_port);

    manager().task_running = true;
    if (!start_thread(manager().task_thread, run_task_loop)) {
        manager().task_running = false;
    }

    const std::lock_guard<std::mutex> lock(manager().apply_lock);
    manager().waiting.clear();
    for (PusherConfig* p = s.pushers; p; p = p->next) {
        start_pusher(p, "rtsp_pusher_start1");
    }
    return true;
}

void rtsp_pusher_stop()
{
    manager().stopping = true;
    sys_os_sig_sign(manager().stop_sig);

    // The task thread is the queue's only consumer: post the exit event and
    // let it drain what is ahead. A full queue frees a slot as soon as the
    // thread takes the next event.
    if (manager().task_thread.joinable()) {
        const TaskEvent exit_ev { PUSHER_EVT_EXIT, 0, 0, 0 };
        while (!hqBufPut(manager().task_queue, &exit_ev) && manager().task_running) {
            sys_os_sleep_ms(kStopPollMs);
        }
        join_thread(manager().task_thread);
    }

    stop_all_agents();
    release_kept_media_sources();

    free_pusher_configs();
    hqDelete(manager().task_queue);
    manager().task_queue = nullptr;
    sys_os_destroy_sig_mutex(manager().stop_sig);
    manager().stop_sig = nullptr;
    rtsp_msg_buf_deinit();
    http_msg_buf_deinit();
    sys_buf_deinit();
    rtp_srtp_library_shutdown();
    log_close();
}

#include "app/status_server.h"

#include "app/config.h"
#include "base/log.h"
#include "http/http_server.h"
#include "pusher/pusher_manager.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>

namespace {

std::mutex g_lock;
std::unique_ptr<HttpServer> g_server;

bool serve_page(const std::string& path, HttpPage& page)
{
    if (path == "/metrics") {
        page.content_type = kMetricsContentType;
        page.body = status_render_metrics(status_collect());
        return true;
    }
    if (path == "/status") {
        page.content_type = kJsonContentType;
        page.body = status_render_json(status_collect());
        return true;
    }
    // Paths are compared whole, so "/metrics/" is not served.
    return false;
}

} // namespace

StatusReport status_collect()
{
    StatusReport r;
    r.version = kBannerVersion;
    r.uptime_seconds = pusher_stats_uptime_seconds();
    r.pushers_configured = pusher_stats_configured();
    for (int slot = 0; slot < r.pushers_configured; ++slot) {
        const PusherStats* stats = pusher_stats_at(slot);
        if (!stats) {
            break;
        }
        StatusPusher p;
        p.number = slot + 1;
        p.name = rtsp_pusher_name(slot);
        p.stats = stats->snapshot();
        if (p.stats.source == PusherSourceKind::Relay) {
            p.source_connected = std::max(rtsp_pusher_source_connected(slot), 0);
        }
        r.pushers.push_back(p);
    }
    return r;
}

void status_endpoint_start()
{
    const StatusSettings& st = status_settings();
    if (!st.enable) {
        return;
    }
    auto server = HttpServer::start(st.ip, st.port, serve_page);
    if (!server) {
        std::printf("status endpoint: can't listen on %s port %d, view the log file for details\r\n", st.ip, st.port);
        return;
    }
    log_print(LL_INFO, "%s, serving /metrics and /status on %s port %d\r\n", "status_endpoint_start", st.ip,
        server->port());
    const std::lock_guard<std::mutex> lock(g_lock);
    g_server = std::move(server);
}

void status_endpoint_stop()
{
    // Declared outside the locked block so that the server is destroyed after g_lock is released.
    std::unique_ptr<HttpServer> server;
    {
        const std::lock_guard<std::mutex> lock(g_lock);
        server = std::move(g_server);
    }
}

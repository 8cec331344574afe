/*
 * Finds the client maker for a URL by comparing its start with the schemes of a table, and lets a
 * maker be replaced or added at run time. Lookups and registrations take the same lock, and a
 * lookup returns its answer by value, so the lock is free again before a maker is called.
 */
#include "relay/client_schemes.h"

#include "relay/client_mjpeg.h"
#include "relay/client_rtmp.h"
#include "relay/client_rtsp.h"
#include "relay/client_srt.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

struct SchemeLine {
    const char* family;
    std::vector<std::string> schemes;
    ClientMaker make;
    const char* make_failed;
    bool late_media;
};

struct SchemeTable {
    std::mutex lock;
    std::vector<SchemeLine> lines {
        { "rtsp", { "rtsp://" }, make_rtsp_play_client, "%s, new rtsp failed\r\n", false },
        // RTSP tunnelled over WebSocket.
        { "rtsp", { "ws://", "wss://" }, make_rtsp_play_client, "%s, new rtsp failed\r\n", false },
        // Probed first: an RTSP-over-HTTP tunnel or a Motion-JPEG stream.
        { "http", { "http://", "https://" }, make_http_source_client, "%s, new httpmjpeg failed\r\n", false },
        { "rtmp", { "rtmp://", "rtmpt://", "rtmps://", "rtmpe://", "rtmpfp://", "rtmpte://", "rtmpts://" },
            make_rtmp_client, "%s, new rtmp client failed\r\n", true },
        { "srt", { "srt://" }, make_srt_client, "%s, new srt failed\r\n", true },
    };
};

SchemeTable& table()
{
    // Built on first use, so a registration made during another file's static initialisation
    // already finds the table.
    static SchemeTable t;
    return t;
}

bool starts_with(const char* text, const std::string& prefix)
{
    return std::strncmp(text, prefix.c_str(), prefix.size()) == 0;
}

} // namespace

ClientChoice relay_client_for(const char* url)
{
    SchemeTable& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    for (const SchemeLine& line : t.lines) {
        for (const std::string& scheme : line.schemes) {
            if (starts_with(url, scheme)) {
                return { true, line.family, line.make, line.make_failed, line.late_media };
            }
        }
    }
    return {};
}

bool relay_url(const char* url) { return relay_client_for(url).relay; }

ClientMaker relay_register_client(const char* scheme, ClientMaker make)
{
    SchemeTable& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    for (SchemeLine& line : t.lines) {
        if (std::ranges::find(line.schemes, std::string(scheme)) != line.schemes.end()) {
            return std::exchange(line.make, make);
        }
    }
    t.lines.push_back({ "other", { scheme }, make, "%s, new client failed\r\n", false });
    return nullptr;
}

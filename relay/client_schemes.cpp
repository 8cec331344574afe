/*
 * Maps a source URL to the maker of the client that plays it. A table built on first use holds
 * lines of schemes, each with one family and one maker. Lookup walks the lines in order and
 * registration changes or extends them, both under the table's lock. The maker is copied out, so
 * the client is made after the lock is released.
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

// One line per family: the schemes it serves and its maker, set when the
// client is built in.
struct SchemeLine {
    ClientFamily family;
    std::vector<std::string> schemes;
    ClientMaker make;
};

struct SchemeTable {
    std::mutex lock;
    std::vector<SchemeLine> lines {
        { ClientFamily::Rtsp, { "rtsp://" }, make_rtsp_play_client },
        // RTSP tunnelled over WebSocket.
        { ClientFamily::Rtsp, { "ws://", "wss://" }, make_rtsp_play_client },
        // Probed first: an RTSP-over-HTTP tunnel or a Motion-JPEG stream.
        { ClientFamily::Http, { "http://", "https://" }, make_http_source_client },
        { ClientFamily::Rtmp, { "rtmp://", "rtmpt://", "rtmps://", "rtmpe://", "rtmpfp://", "rtmpte://", "rtmpts://" },
            make_rtmp_client },
        { ClientFamily::Srt, { "srt://" }, make_srt_client },
    };
};

SchemeTable& table()
{
    // C++ runs this initialisation once, even when threads race to it.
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
                return { line.family, line.make };
            }
        }
    }
    // Family Other with a null maker, which the caller must check for.
    return {};
}

ClientMaker relay_register_client(const char* scheme, ClientMaker make)
{
    SchemeTable& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    for (SchemeLine& line : t.lines) {
        if (std::ranges::find(line.schemes, std::string(scheme)) != line.schemes.end()) {
            return std::exchange(line.make, make);
        }
    }
    t.lines.push_back({ ClientFamily::Other, { scheme }, make });
    return nullptr;
}

// Choosing how an RTMP source URL is played; see rtmp_route.h.
#include "relay/rtmp_route.h"

#include <algorithm>
#include <iterator>

namespace {

// `why` is filled just for refused schemes and points to a literal, so the returned choice can
// keep the pointer.
struct SchemeWay {
    std::string_view prefix;
    RtmpRoute route;
    const char* why;
};

constexpr SchemeWay kSchemes[] = {
    { "rtmp://", RtmpRoute::kDirect, "" },
    { "rtmps://", RtmpRoute::kDirect, "" },
    { "rtmpt://", RtmpRoute::kHttpTunnel, "" },
    { "rtmpts://", RtmpRoute::kHttpTunnel, "" },
    { "rtmpe://", RtmpRoute::kRefused, "encrypted RTMP (rtmpe) is not supported, use rtmps" },
    { "rtmpte://", RtmpRoute::kRefused, "encrypted RTMP (rtmpte) is not supported, use rtmpts" },
    { "rtmpfp://", RtmpRoute::kRefused, "RTMFP (rtmpfp) is not supported" },
};

// The options after a blank that our session knows (see rtmp_url.h).
constexpr std::string_view kKnownOptions[] = { "app", "playpath", "tcUrl", "flashVer", "flashver", "live" };

} // namespace

RtmpRouteChoice rtmp_route(std::string_view url)
{
    const auto way = std::find_if(std::begin(kSchemes), std::end(kSchemes),
        [url](const SchemeWay& w) { return url.substr(0, w.prefix.size()) == w.prefix; });
    if (way == std::end(kSchemes)) {
        return { RtmpRoute::kRefused, "not an RTMP URL" };
    }
    if (way->route == RtmpRoute::kRefused) {
        return { RtmpRoute::kRefused, way->why };
    }
    for (size_t at = url.find(' '); at != std::string_view::npos; at = url.find(' ', at + 1)) {
        const std::string_view option = url.substr(at + 1);
        const std::string_view key = option.substr(0, option.find_first_of("= "));
        if (!key.empty() && std::find(std::begin(kKnownOptions), std::end(kKnownOptions), key) == std::end(kKnownOptions)) {
            return { RtmpRoute::kRefused,
                "an RTMP URL option is not supported (known: app, playpath, tcUrl, flashVer, live)" };
        }
    }
    return { way->route, "" };
}

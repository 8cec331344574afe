// Which way each kind of RTMP source URL is played, and which are refused.

#include "relay/rtmp_route.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct RouteCase {
    const char* url;
    RtmpRoute route;
    const char* why_has; // part of the reason for a refused URL
};

TEST(RtmpRouteTest, EachSchemeAndOptionGoesItsWay)
{
    const RouteCase cases[] = {
        { "rtmp://h/live/cam", RtmpRoute::kDirect, "" },
        { "rtmps://h:443/live/cam", RtmpRoute::kDirect, "" },
        { "rtmp://h/live/cam app=live playpath=cam tcUrl=rtmp://h/live flashVer=X live=1", RtmpRoute::kDirect, "" },
        { "rtmpt://h/live/cam", RtmpRoute::kHttpTunnel, "" },
        { "rtmpts://h/live/cam flashver=X", RtmpRoute::kHttpTunnel, "" },
        { "rtmpe://h/live/cam", RtmpRoute::kRefused, "rtmpe" },
        { "rtmpte://h/live/cam", RtmpRoute::kRefused, "rtmpte" },
        { "rtmpfp://h/live/cam", RtmpRoute::kRefused, "rtmpfp" },
        { "rtmp://h/live/cam conn=S:secret", RtmpRoute::kRefused, "option" },
        { "rtmps://h/live/cam socks=10.0.0.1:1080", RtmpRoute::kRefused, "option" },
        { "rtmpt://h/live/cam token=abc", RtmpRoute::kRefused, "option" },
        { "rtmp://h/live/cam swfVfy=1", RtmpRoute::kRefused, "option" },
        { "http://h/live/cam", RtmpRoute::kRefused, "not an RTMP URL" },
    };
    for (const RouteCase& c : cases) {
        SCOPED_TRACE(c.url);
        const RtmpRouteChoice choice = rtmp_route(c.url);
        EXPECT_EQ(choice.route, c.route);
        if (c.route == RtmpRoute::kRefused) {
            EXPECT_NE(std::string(choice.why).find(c.why_has), std::string::npos) << choice.why;
        } else {
            EXPECT_STREQ(choice.why, "");
        }
    }
}

} // namespace

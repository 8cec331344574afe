// The RTSP client's URLs: which start URLs it takes, and the session's URL,
// request URL and tunnel URL built from the server's place.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "rtsp/rtsp_client_url.h"

namespace {

// Two tables check the client's URL functions. The first parses a start URL and, where it is
// taken, compares the host, the port and the scheme record the result points to. The second fills
// a session by hand, formats its URL, then derives the request and tunnel URLs from that same
// session, so host, port and path must be in place first.
TEST(RtspClientUrl, StartUrlsAreSplitAndChecked)
{
    const struct {
        std::string url;
        bool ok;
        const char* host;
        int port;
        int default_port;
        bool http;
        bool ws;
    } cases[] = {
        { "rtsp://cam:8554/live", true, "cam", 8554, 554, false, false },
        { "RTSP://u:p@cam/live", true, "cam", -1, 554, false, false },
        { "http://cam/x", true, "cam", -1, 80, true, false },
        { "https://cam/x", true, "cam", -1, 443, true, false },
        { "ws://cam/x", true, "cam", -1, 80, false, true },
        { "wss://[::1]:9/x", true, "::1", 9, 443, false, true },
        { "rtmp://cam/x", false, nullptr, 0, 0, false, false },
        { "rtsp:///x", false, nullptr, 0, 0, false, false },
        { "rtsp://" + std::string(256, 'u') + ":p@cam/x", false, nullptr, 0, 0, false, false },
        { "rtsp://u:" + std::string(256, 'p') + "@cam/x", false, nullptr, 0, 0, false, false },
        { "rtsp://" + std::string(255, 'u') + ":" + std::string(255, 'p') + "@cam/x", true, "cam", -1, 554, false,
            false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.substr(0, 40));
        RtspClientUrl u;
        // The limit for user name and password alike lies between 255 and 256 characters: 255 of
        // each is taken, 256 of either is refused.
        ASSERT_EQ(rtsp_client_url_parse(c.url.c_str(), &u), c.ok);
        if (!c.ok) {
            continue;
        }
        EXPECT_STREQ(u.host, c.host);
        EXPECT_EQ(u.port, c.port);
        ASSERT_NE(u.info, nullptr);
        EXPECT_EQ(u.info->default_port, c.default_port);
        EXPECT_EQ(u.info->http, c.http);
        EXPECT_EQ(u.info->ws, c.ws);
    }
}

TEST(RtspClientUrl, TheSessionsFormsOfThePlace)
{
    const struct {
        const char* scheme;
        const char* host;
        int port;
        const char* path;
        const char* url;
        const char* request_url;
        const char* tunnel_url;
    } cases[] = {
        { "rtsp", "cam", 554, "/live", "rtsp://cam:554/live", "rtsp://cam:554/live", "rtsp://cam:554/live" },
        { "http", "cam", 80, "a/b", "http://cam:80/a/b", "rtsp://cam:80/a/b", "http://cam:80/a/b" },
        { "wss", "::1", 443, "/x", "wss://::1:443/x", "rtsp://[::1]:443/x", "wss://[::1]:443/x" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        RcuaSession s {};
        std::strcpy(s.host, c.host);
        std::strcpy(s.path, c.path);
        s.port = c.port;
        const int n = rtsp_format_url(s.url, sizeof s.url, c.scheme, s.host, s.port, s.path);
        EXPECT_EQ(n, static_cast<int>(std::strlen(c.url)));
        EXPECT_STREQ(s.url, c.url);
        rtsp_set_request_url(s);
        // An IPv6 host gets brackets here and in the tunnel URL, but not in s.url above.
        EXPECT_STREQ(s.request_url, c.request_url);
        EXPECT_EQ(rtsp_tunnel_url(s), c.tunnel_url);
    }
    char small[12];
    EXPECT_EQ(rtsp_format_url(small, sizeof small, "rtsp", "camera", 554, "x"), 19) << "the whole length";
    EXPECT_STREQ(small, "rtsp://came");
}

} // namespace

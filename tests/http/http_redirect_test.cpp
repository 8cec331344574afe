// Redirects: where a Location leads from the URL asked, which hosts keep the
// credentials, and how a connection record is moved to the new place or
// left alone when the redirect is refused (too many hops, https to http, a
// Location that cannot be used).

#include "http/http_redirect.h"

#include "base/log.h"
#include "base/net_buf.h"
#include "base/sys_os.h"
#include "http/http_cln.h"
#include "http/http_msg.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

TEST(HttpRedirect, LocationsResolveAgainstTheUrlAsked)
{
    const std::string base = "http://cam.example:8080/streams/video.mjpg?res=hi";
    const struct {
        const char* location;
        const char* expected; // "" when nothing usable
    } cases[] = {
        { "http://other.example/x.mjpg", "http://other.example/x.mjpg" },
        { "HTTPS://Other.example:8443/x", "HTTPS://Other.example:8443/x" },
        { "rtsp://10.0.0.2:554/live", "rtsp://10.0.0.2:554/live" },
        { "  http://other.example/x  ", "http://other.example/x" },
        { "//mirror.example/x.mjpg", "http://mirror.example/x.mjpg" },
        { "/other/path?a=1", "http://cam.example:8080/other/path?a=1" },
        { "next.mjpg", "http://cam.example:8080/streams/next.mjpg" },
        { "sub/next.mjpg?q", "http://cam.example:8080/streams/sub/next.mjpg?q" },
        { "?res=lo", "http://cam.example:8080/streams/video.mjpg?res=lo" },
        { "/x#fragment", "http://cam.example:8080/x" },
        { "http://other.example?q=1", "http://other.example/?q=1" },
        // Credentials a server writes into its Location are never taken.
        { "http://evil:secret@other.example/x", "http://other.example/x" },
        { "//evil:secret@other.example/x", "http://other.example/x" },
        { "http://user@other.example/x", "http://other.example/x" },
        // Nothing usable.
        { "", "" },
        { "   ", "" },
        { "http://", "" },
        { "http:///path", "" },
        { "/has space", "" },
        { "/has\ttab", "" },
        { "/line\r\nInjected: yes", "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        EXPECT_EQ(http_resolve_location(base, c.location), c.expected);
    }
    EXPECT_EQ(http_resolve_location(base, nullptr), "");
    EXPECT_EQ(http_resolve_location(base, ("/" + std::string(kMaxLocationLength, 'a')).c_str()), "");
    EXPECT_NE(http_resolve_location(base, ("/" + std::string(kMaxLocationLength - 1, 'a')).c_str()), "");
    // A base that is no URL resolves nothing relative to it.
    EXPECT_EQ(http_resolve_location("ht|p://cam.example/a", "//other.example/x"), "");
    EXPECT_EQ(http_resolve_location("not a url", "/x"), "");
    // A base without a path: a relative Location goes under its root.
    EXPECT_EQ(http_resolve_location("rtsp://127.0.0.1:554", "live"), "rtsp://127.0.0.1:554/live");
    EXPECT_EQ(http_resolve_location("rtsp://[::1]:554/a/b", "c"), "rtsp://[::1]:554/a/c");
}

TEST(HttpRedirect, CodesSchemesAndHosts)
{
    for (const int code : { 301, 302, 303, 307, 308 }) {
        EXPECT_TRUE(http_is_redirect(code)) << code;
    }
    for (const int code : { 200, 300, 304, 305, 306, 309, 401, 404 }) {
        EXPECT_FALSE(http_is_redirect(code)) << code;
    }
    EXPECT_EQ(http_url_scheme("HTTPS://a/b"), "https");
    EXPECT_EQ(http_url_scheme("rtsp://a"), "rtsp");
    EXPECT_EQ(http_url_scheme("/path"), "");
    EXPECT_EQ(http_url_scheme("a:b"), "");
    EXPECT_TRUE(http_same_host("http://Cam.Example:80/a", "https://cam.example:8443/b"));
    EXPECT_TRUE(http_same_host("rtsp://[::1]:554/a", "http://[::1]/b"));
    EXPECT_FALSE(http_same_host("http://127.0.0.1/a", "http://localhost/a"));
    EXPECT_FALSE(http_same_host("http://cam.example/a", "http://cam.example.evil/a"));
    EXPECT_FALSE(http_same_host("http:///a", "http:///a"));
}

class HttpClnRedirect : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(sys_buf_init(16));
        ASSERT_TRUE(http_msg_buf_init(8));
    }
    // The redirect lines are bounded per second of the monotonic clock over
    // the whole process: each test starts on a second of its own.
    void SetUp() override
    {
        const uint64_t now = sys_os_get_mono_ms();
        std::this_thread::sleep_for(std::chrono::milliseconds(1000 - now % 1000 + 5));
    }
    void TearDown() override { cln_.reset(); }

    // A record set up for `url` with credentials, holding `answer` as its
    // last answer.
    HTTP_CLN& holding(const std::string& url, const std::string& answer)
    {
        cln_ = std::make_unique<HTTP_CLN>();
        EXPECT_TRUE(http_cln_set_url(cln_.get(), url.c_str(), "viewer", "s3cret"));
        HTTP_MSG* msg = http_get_msg_buf(static_cast<int>(answer.size()) + 1);
        std::memcpy(msg->msg_buf, answer.data(), answer.size());
        msg->msg_buf[answer.size()] = '\0';
        EXPECT_GT(http_msg_parse_part1(msg->msg_buf, static_cast<int>(answer.size()), msg), 0);
        cln_->rx_msg = msg;
        return *cln_;
    }

    static std::string redirect(const std::string& location)
    {
        return "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n";
    }

    std::unique_ptr<HTTP_CLN> cln_;
};

TEST_F(HttpClnRedirect, TheRecordMovesAndKeepsCredentialsOnlyForTheSameHost)
{
    const struct {
        const char* from;
        const char* location;
        const char* host;
        unsigned port;
        const char* path;
        bool tls;
        bool credentials;
    } cases[] = {
        { "http://cam.example/a.mjpg", "/b.mjpg", "cam.example", 80, "/b.mjpg", false, true },
        { "http://cam.example/a.mjpg", "http://cam.example:8080/c", "cam.example", 8080, "/c", false, true },
        { "http://cam.example/a.mjpg", "https://cam.example/c", "cam.example", 443, "/c", true, true },
        { "http://cam.example/a.mjpg", "http://mirror.example/a.mjpg", "mirror.example", 80, "/a.mjpg", false, false },
        // The Location's own credentials are dropped, and the given ones do
        // not go to another host either.
        { "http://cam.example/a", "http://viewer:s3cret@mirror.example/a", "mirror.example", 80, "/a", false, false },
        { "https://cam.example/a", "wss://cam.example/ws", "cam.example", 443, "/ws", true, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.location);
        vxtest::LogCapture log;
        HTTP_CLN& cln = holding(c.from, redirect(c.location));
        int hops = 0;
        ASSERT_TRUE(http_cln_follow_redirect(&cln, &hops, "test"));
        EXPECT_EQ(hops, 1);
        EXPECT_STREQ(cln.host, c.host);
        EXPECT_EQ(cln.port, c.port);
        EXPECT_STREQ(cln.url, c.path);
        EXPECT_EQ((cln.flags & HTTP_CLN_FLAG_TLS) != 0, c.tls);
        // Never in use before the new place asks for them.
        EXPECT_EQ(cln.flags & HTTP_CLN_FLAG_AUTH, 0u);
        EXPECT_EQ(cln.rx_msg, nullptr);
        EXPECT_STREQ(cln.auth_info.auth_name, c.credentials ? "viewer" : "");
        EXPECT_STREQ(cln.auth_info.auth_pwd, c.credentials ? "s3cret" : "");
        EXPECT_TRUE(log.has("test, " + std::string(c.from).substr(0, 8)));
        EXPECT_TRUE(log.has(" redirects to "));
        EXPECT_FALSE(log.has("s3cret"));
    }
}

TEST_F(HttpClnRedirect, RefusedRedirectsLeaveTheRecordAsItWasAndSayWhy)
{
    const struct {
        const char* from;
        std::string answer;
        int hops;
        const char* why;
    } cases[] = {
        { "http://cam.example/a", redirect("/b"), kMaxRedirectHops, "more than 3 redirects" },
        { "https://cam.example/a", redirect("http://cam.example/a"), 0, "from https to http" },
        { "https://cam.example/a", redirect("ws://cam.example/a"), 0, "from https to http" },
        { "http://cam.example/a", redirect("ftp://cam.example/a"), 0, "not an http URL" },
        { "http://cam.example/a", redirect("rtsp://cam.example/a"), 0, "not an http URL" },
        { "http://cam.example/a", "HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n", 0, "no usable Location" },
        { "http://cam.example/a", redirect("http://cam.example:99999/a"), 0, "no usable Location" },
        { "http://cam.example/a", redirect("/" + std::string(300, 'p')), 0, "no usable Location" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + ": " + c.why);
        vxtest::LogCapture log;
        HTTP_CLN& cln = holding(c.from, c.answer);
        const std::string host = cln.host;
        const std::string path = cln.url;
        const uint32_t flags = cln.flags;
        int hops = c.hops;
        EXPECT_FALSE(http_cln_follow_redirect(&cln, &hops, "test"));
        EXPECT_EQ(hops, c.hops);
        EXPECT_EQ(cln.host, host);
        EXPECT_EQ(cln.url, path);
        EXPECT_EQ(cln.flags, flags);
        EXPECT_STREQ(cln.auth_info.auth_pwd, "s3cret");
        EXPECT_TRUE(log.has(std::string("refused: ") + c.why)) << log.text();
    }
}

// A server decides how often a refusal is logged: a burst gives a few lines
// a second and then says how many were left out.
TEST_F(HttpClnRedirect, RefusalLinesAreBounded)
{
    vxtest::LogCapture log;
    for (int i = 0; i < 200; ++i) {
        http_log_redirect("burst", "http://cam.example/a", "ftp://x/\x01y", "not an http URL");
    }
    const std::string text = log.text();
    size_t lines = 0;
    for (size_t at = text.find("burst, redirect from"); at != std::string::npos;
         at = text.find("burst, redirect from", at + 1)) {
        ++lines;
    }
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 20u);
    EXPECT_EQ(text.find('\x01'), std::string::npos) << "a control byte of the Location reached the log";
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    http_log_redirect("burst", "http://cam.example/a", "ftp://x/y", "not an http URL");
    EXPECT_TRUE(log.has("redirect lines left out"));
}

} // namespace

// The RTSP client plays live streams from the GStreamer RTSP server, the way
// the relay uses it: a URL with or without credentials, callbacks for
// events and media, interleaved TCP or UDP.

#include "rtsp/rtsp_client.h"

#include "base/net_buf.h"
#include "rtsp/rtsp_msg.h"
#include "support/log_capture.h"
#include "support/play_server.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr auto kWindow = 3s;

// What the callbacks saw.
struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int> events;
    struct Unit {
        std::vector<uint8_t> head; // the first bytes
        uint8_t tail[2];           // the last two
        int size;
        uint32_t ts;
    };
    std::vector<Unit> video;
    std::vector<Unit> audio;
    bool counting = false;

    static void on_event(int event, void* user)
    {
        auto* self = static_cast<Seen*>(user);
        std::lock_guard<std::mutex> g(self->mu);
        self->events.push_back(event);
        self->cv.notify_all();
    }
    void add(std::vector<Unit>& to, const uint8_t* data, int len, uint32_t ts)
    {
        std::lock_guard<std::mutex> g(mu);
        if (counting) {
            to.push_back({ std::vector<uint8_t>(data, data + std::min(len, 16)),
                { len > 1 ? data[len - 2] : uint8_t { 0 }, data[len - 1] }, len, ts });
        }
    }
    static void on_video(uint8_t* data, int len, uint32_t ts, uint16_t, void* user)
    {
        auto* self = static_cast<Seen*>(user);
        self->add(self->video, data, len, ts);
    }
    static void on_audio(uint8_t* data, int len, uint32_t ts, uint16_t, void* user)
    {
        auto* self = static_cast<Seen*>(user);
        self->add(self->audio, data, len, ts);
    }
    bool wait_event(int event, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> g(mu);
        return cv.wait_for(g, timeout, [&] { return std::find(events.begin(), events.end(), event) != events.end(); });
    }
    // Counts what arrives during `window`.
    void count_for(std::chrono::milliseconds window)
    {
        {
            std::lock_guard<std::mutex> g(mu);
            counting = true;
        }
        std::this_thread::sleep_for(window);
        std::lock_guard<std::mutex> g(mu);
        counting = false;
    }
};

using vxtest::PlayServer;

class RtspPlayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new PlayServer(); }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(sys_buf_init(64));
        ASSERT_TRUE(rtsp_msg_buf_init(8));
    }
    void TearDown() override
    {
        rtsp_msg_buf_deinit();
        sys_buf_deinit();
    }
    static std::string url(const PlayServer& s, const std::string& mount, const std::string& userinfo = "")
    {
        return s.url(mount, userinfo);
    }
    static void wire(CRtspClient& c, Seen& seen)
    {
        c.set_notify_cb(Seen::on_event, &seen);
        c.set_video_cb(Seen::on_video);
        c.set_audio_cb(Seen::on_audio);
    }

    static PlayServer* server_;
};
PlayServer* RtspPlayTest::server_ = nullptr;

bool starts_with(const Seen::Unit& u, const std::vector<uint8_t>& magic)
{
    return u.head.size() >= magic.size() && std::equal(magic.begin(), magic.end(), u.head.begin());
}

const std::vector<uint8_t> kStartCode = { 0, 0, 0, 1 };
const std::vector<uint8_t> kJpegStart = { 0xFF, 0xD8 };
const std::vector<uint8_t> kMpeg4Start = { 0, 0, 1, 0xB0 }; // the configuration in front of every frame

struct Mount {
    const char* name;
    const char* path;
    int video_codec;
    int audio_codec;
    std::vector<uint8_t> video_start; // every video frame begins so
    int sample_rate;
    int channels;
    friend void PrintTo(const Mount& m, std::ostream* os) { *os << m.name; }
};

const Mount kMounts[] = {
    { "H264Aac", "/h264aac", 1, 4, kStartCode, 48000, 2 },
    { "H265", "/h265", 4, 0, kStartCode, 8000, 1 },
    { "Mjpeg", "/mjpeg", 3, 0, kJpegStart, 8000, 1 },
    { "Mpeg4", "/mp4v", 2, 0, kMpeg4Start, 8000, 1 },
    { "Pcmu", "/pcmu", 0, 2, {}, 8000, 1 },
};

// The rate of the units against their own timestamps, which a loaded
// machine does not change: pictures 3600 ticks of 90 kHz apart (25 per
// second), AAC units 1024 samples apart, collected G.711 one byte per
// sample. At least a second's worth must have come in the window.
void expect_video_rate(const std::vector<Seen::Unit>& video)
{
    std::vector<uint32_t> stamps;
    for (const Seen::Unit& u : video) {
        if (stamps.empty() || stamps.back() != u.ts) {
            stamps.push_back(u.ts);
        }
    }
    ASSERT_GE(stamps.size(), 25u);
    const double span = static_cast<double>(stamps.back() - stamps.front());
    EXPECT_NEAR(span / static_cast<double>(stamps.size() - 1), 3600.0, 360.0);
}

void expect_aac_rate(const std::vector<Seen::Unit>& audio)
{
    ASSERT_GE(audio.size(), 47u);
    const double span = static_cast<double>(audio.back().ts - audio.front().ts);
    EXPECT_NEAR(span / static_cast<double>(audio.size() - 1), 1024.0, 52.0);
}

void expect_g711_rate(const std::vector<Seen::Unit>& audio)
{
    ASSERT_GE(audio.size(), 2u);
    int bytes = 0;
    for (size_t i = 1; i < audio.size(); ++i) {
        bytes += audio[i].size;
    }
    // Each unit holds the samples since the one before it (give or take the
    // packet that ends a unit: it has the marker bit, or it did not fit).
    EXPECT_NEAR(static_cast<double>(bytes), static_cast<double>(audio.back().ts - audio.front().ts), 1024.0);
}

// What the relay asks for to describe the stream it passes on.
void expect_codec_params(CRtspClient& c, int video_codec)
{
    uint8_t a[1024];
    uint8_t b[1024];
    uint8_t v[1024];
    int a_len = sizeof a;
    int b_len = sizeof b;
    int v_len = sizeof v;
    char fmtp[1024];
    switch (video_codec) {
    case 1:
        ASSERT_TRUE(c.get_h264_params(a, &a_len, b, &b_len));
        ASSERT_GT(a_len, 4);
        ASSERT_GT(b_len, 4);
        EXPECT_EQ(a[4] & 31, 7);
        EXPECT_EQ(b[4] & 31, 8);
        break;
    case 4:
        ASSERT_TRUE(c.get_h265_params(a, &a_len, b, &b_len, v, &v_len));
        ASSERT_GT(v_len, 4);
        EXPECT_EQ((v[4] >> 1) & 63, 32);
        EXPECT_EQ((a[4] >> 1) & 63, 33);
        EXPECT_EQ((b[4] >> 1) & 63, 34);
        break;
    case 2:
        ASSERT_TRUE(c.get_mp4_params(fmtp, sizeof fmtp));
        EXPECT_NE(std::string(fmtp).find("config="), std::string::npos) << fmtp;
        break;
    default:
        EXPECT_FALSE(c.get_h264_params(a, &a_len, b, &b_len));
        EXPECT_FALSE(c.get_mp4_params(fmtp, sizeof fmtp));
        break;
    }
}

struct PlayCase {
    Mount mount;
    bool udp;
};

class MountTest : public RtspPlayTest, public ::testing::WithParamInterface<PlayCase> { };

TEST_P(MountTest, PlaysTheMountWithItsCodecsAtItsRate)
{
    const auto& [m, udp] = GetParam();
    ASSERT_TRUE(server_->ready()) << server_->log();
    Seen seen;
    {
        CRtspClient c;
        wire(c, seen);
        c.set_rtp_over_udp(udp);
        ASSERT_TRUE(c.rtsp_start(url(*server_, m.path).c_str(), "", "", false, false));
        ASSERT_TRUE(seen.wait_event(RTSP_EVT_MEDIA_READY, 20s)) << server_->log();
        EXPECT_EQ(c.video_codec, m.video_codec);
        EXPECT_EQ(c.audio_codec, m.audio_codec);
        EXPECT_EQ(c.sample_rate, m.sample_rate);
        EXPECT_EQ(c.channels, m.channels);
        EXPECT_EQ(c.rtp_tcp(), !udp);
        if (m.audio_codec == 4) {
            EXPECT_GE(c.aac_config_len, 2); // AudioSpecificConfig from the SDP
        }
        // Let the stream settle (the first frames wait for a key frame).
        std::this_thread::sleep_for(1s);
        expect_codec_params(c, m.video_codec);
        seen.count_for(kWindow);
        c.rtsp_teardown();
        c.rtsp_close();
    }
    std::lock_guard<std::mutex> g(seen.mu);
    // H.264/H.265 parameter sets come as units of their own, with the
    // timestamp of their picture.
    for (const Seen::Unit& u : seen.video) {
        ASSERT_TRUE(starts_with(u, m.video_start)) << "video unit of " << u.size << " bytes";
        if (m.video_codec == 3) {
            ASSERT_TRUE(u.tail[0] == 0xFF && u.tail[1] == 0xD9) << "JPEG picture without its end";
        }
    }
    if (m.video_codec != 0) {
        expect_video_rate(seen.video);
    } else {
        EXPECT_TRUE(seen.video.empty());
    }
    if (m.audio_codec == 4) {
        expect_aac_rate(seen.audio);
    } else if (m.audio_codec == 2) {
        expect_g711_rate(seen.audio);
    } else {
        EXPECT_TRUE(seen.audio.empty());
    }
    // Nothing after the close.
    EXPECT_EQ(seen.events.back(), RTSP_EVT_MEDIA_READY);
}

std::vector<PlayCase> play_cases()
{
    std::vector<PlayCase> v;
    for (const Mount& m : kMounts) {
        v.push_back({ m, false });
        v.push_back({ m, true });
    }
    return v;
}

INSTANTIATE_TEST_SUITE_P(Mounts, MountTest, ::testing::ValuesIn(play_cases()),
    [](const ::testing::TestParamInfo<PlayCase>& info) {
        return std::string(info.param.mount.name) + (info.param.udp ? "Udp" : "Tcp");
    });

// Credentials in the URL, right and wrong, for both schemes.
struct AuthCase {
    const char* name;
    const char* scheme;
    const char* userinfo;
    bool plays;
    friend void PrintTo(const AuthCase& c, std::ostream* os) { *os << c.name; }
};

const AuthCase kAuth[] = {
    { "BasicRight", "basic", "viewer:s3cr%40t@", true },
    { "DigestRight", "digest", "viewer:s3cr%40t@", true },
    { "BasicWrong", "basic", "viewer:Wr0ngPw@", false },
    { "DigestWrong", "digest", "viewer:Wr0ngPw@", false },
};

class AuthTest : public RtspPlayTest, public ::testing::WithParamInterface<AuthCase> { };

TEST_P(AuthTest, CredentialsInTheUrl)
{
    const AuthCase& tc = GetParam();
    PlayServer srv({ "--auth", tc.scheme, "--user", "viewer", "--password", "s3cr@t" });
    ASSERT_TRUE(srv.ready()) << srv.log();
    vxtest::LogCapture log;
    Seen seen;
    CRtspClient c;
    wire(c, seen);
    ASSERT_TRUE(c.rtsp_start(url(srv, "/pcmu", tc.userinfo).c_str(), "", "", false, false));
    if (tc.plays) {
        ASSERT_TRUE(seen.wait_event(RTSP_EVT_MEDIA_READY, 20s)) << srv.log();
        seen.count_for(3s);
        std::lock_guard<std::mutex> g(seen.mu);
        expect_g711_rate(seen.audio);
    } else {
        // Refused: a failure event and the end of the session, then quiet.
        ASSERT_TRUE(seen.wait_event(RTSP_EVT_CLOSED, 10s)) << log.text();
        std::this_thread::sleep_for(1s);
        std::lock_guard<std::mutex> g(seen.mu);
        EXPECT_EQ(seen.events, (std::vector<int> { RTSP_EVT_STARTED, RTSP_EVT_AUTH_FAILED, RTSP_EVT_CLOSED }));
        EXPECT_TRUE(log.has("authentication failed")) << log.text();
        // The server saw a handful of requests, not a loop of retries.
        const std::string served = srv.log();
        EXPECT_LE(std::count(served.begin(), served.end(), '\n'), 12) << served;
    }
    c.rtsp_close();
    const std::string text = log.text();
    for (const char* secret : { "s3cr@t", "s3cr%40t", "Wr0ngPw" }) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " logged";
    }
}

INSTANTIATE_TEST_SUITE_P(Schemes, AuthTest, ::testing::ValuesIn(kAuth),
    [](const ::testing::TestParamInfo<AuthCase>& info) { return std::string(info.param.name); });

} // namespace

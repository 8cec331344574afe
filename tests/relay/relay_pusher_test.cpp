// A relay pusher built by the pusher manager, in one process: its source is
// an rtsp:// URL played by a scripted client, and what the proxy relays goes
// out as RTP to a loopback UDP capture.

#include "base/codec_ids.h"
#include "pusher/pusher_config.h"
#include "pusher/agent_slots.h"
#include "pusher/pusher_manager.h"
#include "relay/client_schemes.h"
#include "relay/media_proxy.h"
#include "relay/scripted_client.h"
#include "support/log_capture.h"
#include "support/media_tools.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace std::chrono_literals;

namespace {

// The unit without its start code, as RTP carries it.
relaytest::Unit body(const relaytest::Unit& unit)
{
    const size_t sc = unit.size() > 3 && unit[2] == 1 ? 3 : 4;
    return relaytest::Unit(unit.begin() + static_cast<long>(sc), unit.end());
}

bool contains(const std::vector<uint8_t>& stream, const relaytest::Unit& part)
{
    return std::search(stream.begin(), stream.end(), part.begin(), part.end()) != stream.end();
}

PusherConfig* relay_pusher(const char* src, int vport)
{
    rtsp_pusher_set_parts({});
    PusherSettings& st = pusher_settings();
    st.reconn_interval = 1;
    st.loop_nums = 1;
    auto* p = static_cast<PusherConfig*>(std::calloc(1, sizeof(PusherConfig)));
    std::snprintf(p->src, sizeof p->src, "%s", src);
    p->transfer.mode = TRANSFER_UDP;
    std::snprintf(p->transfer.ip, sizeof p->transfer.ip, "%s", "127.0.0.1");
    p->transfer.vport = vport;
    p->flags = PUSHER_FLAG_VIDEO;
    p->video.codec = VIDEO_CODEC_H264;
    st.pushers = p;
    return p;
}

TEST(RelayPusherTest, TheRelayedStreamGoesOutAsRtp)
{
    const relaytest::H264Stream h264 = relaytest::encode_h264(160, 120, 8, 4);
    ASSERT_GE(h264.pictures.size(), 2u);
    relaytest::ClientScript script;
    script.param_units = { h264.sps, h264.pps };
    script.feed = [&h264](ProtocolListener& l, const std::atomic<bool>& stop) {
        for (int i = 0; i < 1000 && !stop; ++i) {
            const relaytest::Unit& u = h264.pictures[static_cast<size_t>(i) % h264.pictures.size()];
            l.video(u.data(), u.size());
            std::this_thread::sleep_for(10ms);
        }
    };
    relaytest::ScriptInForce in_force(script, "rtsp://");
    vxtest::LogCapture log;
    const int port = vxtest::free_port(true);
    vxtest::UdpCapture capture(port);

    relay_pusher("rtsp://127.0.0.1:1/scripted", port);
    ASSERT_TRUE(rtsp_pusher_start1());

    std::vector<uint8_t> stream;
    const bool arrived = vxtest::wait_until(
        [&] {
            stream = vxtest::depacketize_h26x(capture.packets(), false);
            return contains(stream, body(h264.pictures[1])) && contains(stream, body(h264.pictures[0]));
        },
        5s);
    rtsp_pusher_stop();
    EXPECT_TRUE(arrived) << capture.count() << " packets\n" << log.text();
    EXPECT_TRUE(contains(stream, body(h264.sps))) << "the parameter sets go ahead of the pictures";
    EXPECT_EQ(proxyCount(), 0u);
    EXPECT_EQ(script.alive, 0);
}

// An agent whose transfer cannot open releases its relay source on its own
// thread, with no lock of the manager's held, and the source hands its
// camera session to the keeper for the reconnect interval; a reload may put
// a new interval in force at that very moment. Here the test thread plays
// that agent. Under ThreadSanitizer this fails when the interval is read
// unguarded.
TEST(RelayPusherTest, ARelaySourceReleasedWhileAReloadSetsTheInterval)
{
    relaytest::ClientScript script;
    relaytest::ScriptInForce in_force(script, "rtsp://");
    PusherConfig* config = relay_pusher("rtsp://127.0.0.1:1/scripted", vxtest::free_port(true));
    pusher_settings().pushers = nullptr;
    ASSERT_TRUE(rtsp_pusher_start1());
    RSPUA* agent = rtsp_pusher_prepare(config);
    ASSERT_NE(agent, nullptr);

    std::thread reload([] {
        PusherSettings next {};
        next.reconn_interval = 7;
        rtsp_pusher_apply_config(next);
    });
    rspua_free_rua(agent);
    reload.join();
    rtsp_pusher_stop();
    std::free(config);
    EXPECT_EQ(pusher_settings().reconn_interval, 7);
    EXPECT_EQ(proxyCount(), 0u);
    EXPECT_EQ(script.alive, 0);
}

TEST(RelayPusherTest, ASchemeWithoutAClientIsRefusedWhenThePusherIsBuilt)
{
    // Every scheme has its client built in; take one away as a build
    // without it would be.
    const ClientMaker srt = relay_register_client("srt://", nullptr);
    vxtest::LogCapture log;
    relay_pusher("srt://user:secret@127.0.0.1:1/none", vxtest::free_port(true));
    ASSERT_TRUE(rtsp_pusher_start1());
    EXPECT_TRUE(vxtest::wait_until([&] { return log.has("rtsp_media_proxy_init, no client for srt://127.0.0.1:1/none"); }, 3s))
        << log.text();
    rtsp_pusher_stop();
    relay_register_client("srt://", srt);
    EXPECT_EQ(proxyCount(), 0u);
    EXPECT_FALSE(log.has("secret"));
}

} // namespace

// RTSP sources relayed by the real daemon: a real playing RTSP server feeds
// a relay pusher, and what leaves as RTP is rebuilt and decoded.

#include "rtp/rtp_depack.h"
#include "support/daemon_fixture.h"
#include "support/media_tools.h"
#include "support/play_server.h"
#include "support/test_util.h"
#include "support/video_wire.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using vxtest::RtpPacket;

namespace {

// The frames one depacketizer rebuilt from captured packets.
struct Rebuilt {
    std::vector<std::vector<uint8_t>> frames;
    static void take(uint8_t* data, int size, uint32_t, uint16_t, void* user)
    {
        static_cast<Rebuilt*>(user)->frames.emplace_back(data, data + size);
    }
};

Rebuilt rebuild_h264(const std::vector<RtpPacket>& packets, int pt)
{
    Rebuilt out;
    H264Depacketizer d;
    h264_depacketizer_init(&d, Rebuilt::take, &out);
    for (const RtpPacket& p : packets) {
        if (p.pt() == pt) {
            h264_data_rx(&d, p.bytes.data(), static_cast<int>(p.bytes.size()));
        }
    }
    h264_depacketizer_release(&d);
    return out;
}

struct RelaySpec {
    std::string src;
    std::string video = "<video><codec>H264</codec></video>";
    std::string audio;
    std::string extra; // more pusher elements
};

std::string relay_config(const RelaySpec& p, int vport, int aport)
{
    return "<config><log_enable>1</log_enable><log_level>1</log_level><reconn_interval>1</reconn_interval>"
           "<pusher><src>"
        + p.src + "</src>" + p.extra + "<transfer><mode>UDP</mode><ip>127.0.0.1</ip><vport>" + std::to_string(vport)
        + "</vport><aport>" + std::to_string(aport) + "</aport></transfer>" + p.video + p.audio
        + "</pusher></config>";
}

class RelayTest : public vxtest::DaemonFixture {
protected:
    static void SetUpTestSuite() { server_ = new vxtest::PlayServer(); }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }

    const int vport = vxtest::free_port(true);
    const int aport = vxtest::free_port(true);
    static vxtest::PlayServer* server_;
};
vxtest::PlayServer* RelayTest::server_ = nullptr;

struct TransportCase {
    const char* name;
    const char* element; // the pusher's src_transport element, if any
};

class RelayTransportTest : public RelayTest, public ::testing::WithParamInterface<TransportCase> { };

TEST_P(RelayTransportTest, H264AndAacArePassedThroughWithParameterSetsAheadOfEveryKeyFrame)
{
    ASSERT_TRUE(server_->ready()) << server_->log();
    vxtest::UdpCapture video(vport);
    vxtest::UdpCapture audio(aport);
    RelaySpec spec { server_->url("/h264aac") };
    spec.audio = "<audio><codec>AAC</codec></audio>";
    spec.extra = GetParam().element;
    auto daemon = start(relay_config(spec, vport, aport));
    ASSERT_TRUE(vxtest::wait_until([&] { return video.count() > 300 && audio.count() > 100; }, 20s))
        << video.count() << " " << audio.count() << "\n" << log();

    const std::vector<RtpPacket> packets = video.packets();
    const Rebuilt rebuilt = rebuild_h264(packets, 96);
    ASSERT_GT(rebuilt.frames.size(), 50u);
    // Every key picture has the parameter sets right ahead of it, as units
    // of its own frame or of the frame before.
    int keys = 0;
    bool sps = false;
    bool pps = false;
    for (const auto& frame : rebuilt.frames) {
        for (const auto& unit : vxtest::video_wire::annexb_units(frame)) {
            const int t = vxtest::video_wire::nal_type(unit, false);
            if (t == 7) {
                sps = true;
            } else if (t == 8) {
                pps = true;
            } else if (t == 5) {
                EXPECT_TRUE(sps && pps) << "key picture " << keys << " without its parameter sets";
                ++keys;
            } else if (t == 1) {
                sps = pps = false;
            }
        }
    }
    EXPECT_GE(keys, 2);

    // The relayed pictures decode at the source's size.
    std::ofstream es(dir.file("relayed.h264"), std::ios::binary);
    for (const auto& frame : rebuilt.frames) {
        es.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
    }
    es.close();
    const vxtest::video_wire::ProbeResult probe = vxtest::video_wire::probe_pictures(dir.file("relayed.h264"), "h264", 320, 240);
    EXPECT_GT(probe.frames, 50);
    EXPECT_EQ(probe.wrong_size, 0);

    const std::vector<RtpPacket> sound = audio.packets();
    ASSERT_FALSE(sound.empty());
    EXPECT_EQ(sound.front().pt(), 97);
    daemon.reset();
}

INSTANTIATE_TEST_SUITE_P(Transports, RelayTransportTest,
    ::testing::Values(TransportCase { "Interleaved", "" },
        TransportCase { "Udp", "<src_transport>UDP</src_transport>" }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

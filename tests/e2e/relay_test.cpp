// RTSP sources relayed by the real daemon: a real playing RTSP server feeds
// a relay pusher, and what leaves as RTP is rebuilt and decoded.

#include "base/net_buf.h"
#include "rtp/rtp_depack.h"
#include "rtsp/rtsp_client.h"
#include "rtsp/rtsp_msg.h"
#include "support/daemon_fixture.h"
#include "support/ffmpeg_recorder.h"
#include "support/media_tools.h"
#include "support/netns.h"
#include "support/play_server.h"
#include "support/relay_frames.h"
#include "support/test_util.h"
#include "support/video_wire.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using vxtest::FrameId;
using vxtest::Rebuilt;
using vxtest::RtpPacket;
using vxtest::SourceTap;
using vxtest::rebuild_h264;
using vxtest::rebuild_video;

namespace {

struct RelaySpec {
    explicit RelaySpec(std::string source, std::string video_element = "<video><codec>H264</codec></video>",
        std::string audio_element = "", std::string more = "")
        : src(std::move(source))
        , video(std::move(video_element))
        , audio(std::move(audio_element))
        , extra(std::move(more))
    {
    }
    std::string src;
    std::string video;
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

// A play server that offers multicast only, in a network namespace of its
// own, and a second namespace linked to it where its groups are received: a
// member on the sender's own host stack gets nothing, since the server joins
// and binds the group ports itself.
class MulticastSite {
public:
    MulticastSite()
    {
        if (link_.ok()) {
            const vxtest::InNetNamespace in(&link_.a());
            server_ = std::make_unique<vxtest::PlayServer>(std::vector<std::string> {
                "--address", vxtest::NetnsLink::kAddressA, "--multicast", "--protocols", "udp-mcast" });
        }
    }
    const vxtest::NetnsLink& link() const { return link_; }
    const vxtest::PlayServer& server() const { return *server_; }
    // Where the groups arrive.
    const vxtest::NetNamespace& members() const { return link_.b(); }
    std::string url(const std::string& mount) const
    {
        return std::string("rtsp://") + vxtest::NetnsLink::kAddressA + ":" + std::to_string(server_->port()) + mount;
    }

private:
    vxtest::NetnsLink link_;
    std::unique_ptr<vxtest::PlayServer> server_;
};

struct TransportCase {
    const char* name;
    const char* element; // the pusher's src_transport element, if any
    bool multicast;      // the source is a MulticastSite, the daemon one of its members
};

class RelayTransportTest : public RelayTest, public ::testing::WithParamInterface<TransportCase> { };

TEST_P(RelayTransportTest, H264AndAacArePassedThroughWithParameterSetsAheadOfEveryKeyFrame)
{
    std::unique_ptr<MulticastSite> site;
    if (GetParam().multicast) {
        site = std::make_unique<MulticastSite>();
        if (!site->link().ok()) {
            GTEST_SKIP() << site->link().reason();
        }
        ASSERT_TRUE(site->server().ready()) << site->server().log();
    } else {
        ASSERT_TRUE(server_->ready()) << server_->log();
    }
    // The daemon and the target's receivers live where the source's packets arrive.
    std::optional<vxtest::InNetNamespace> there;
    if (site) {
        there.emplace(&site->members());
        ASSERT_TRUE(there->ok());
    }
    vxtest::UdpCapture video(vport);
    vxtest::UdpCapture audio(aport);
    RelaySpec spec { site ? site->url("/h264aac") : server_->url("/h264aac") };
    spec.audio = "<audio><codec>AAC</codec></audio>";
    spec.extra = GetParam().element;
    auto daemon = start(relay_config(spec, vport, aport));
    there.reset();
    ASSERT_TRUE(vxtest::wait_until([&] { return video.count() > 300 && audio.count() > 100; }, 20s))
        << video.count() << " " << audio.count() << "\n" << log();

    const std::vector<RtpPacket> packets = video.packets();
    const Rebuilt rebuilt = rebuild_h264(packets, 96);
    ASSERT_GT(rebuilt.frames.size(), 50u);
    // Every key picture has the parameter sets right ahead of it, as units
    // of its own frame or of the frame before.
    const vxtest::KeyPictures keys = vxtest::key_pictures(rebuilt.frames);
    EXPECT_EQ(keys.bare, std::vector<int> {}) << "key pictures without their parameter sets";
    EXPECT_GE(keys.count, 2);

    // The relayed pictures decode at the source's size.
    vxtest::expect_pictures(dir.file("relayed.h264"), rebuilt.frames, "h264", 320, 240, 50);

    const std::vector<RtpPacket> sound = audio.packets();
    ASSERT_FALSE(sound.empty());
    EXPECT_EQ(sound.front().pt(), 97);
    if (site) {
        EXPECT_NE(log().find("RTP/AVP;multicast;destination="), std::string::npos) << log();
    }
    daemon.reset();
}

// The frames the target gets are the source's, byte for byte and none
// missing: what a client of the source rebuilds in the same time appears in
// the same order in what the daemon sent (parameter-set frames aside, which
// the relay adds ahead of key pictures).
TEST_F(RelayTest, PassedThroughFramesAreTheSourcesByteForByteWithNoneLost)
{
    ASSERT_TRUE(server_->ready()) << server_->log();
    vxtest::UdpCapture video(vport);
    auto daemon = start(relay_config(RelaySpec(server_->url("/h264aac")), vport, aport));
    ASSERT_TRUE(vxtest::wait_until([&] { return video.count() > 50; }, 20s)) << log();

    SourceTap tap(server_->url("/h264aac"));
    ASSERT_TRUE(tap.started());
    ASSERT_TRUE(vxtest::wait_until([&] { return tap.ids().size() >= 100; }, 20s));
    tap.stop();
    // What the tap saw last is on its way to the target too.
    std::this_thread::sleep_for(500ms);
    const std::vector<FrameId> source = tap.ids();

    const std::vector<FrameId> target = vxtest::picture_ids(rebuild_h264(video.packets(), 96));
    // The tap joined later: find where its frames lie in the target's.
    const vxtest::FrameMatch m = vxtest::match_frames(source, target);
    const size_t best_run = m.run;
    const size_t overlap = m.overlap;
    EXPECT_GE(overlap, 90u);
    EXPECT_EQ(best_run, overlap) << "the target's frames differ from the source's after " << best_run
                                 << " of " << overlap << " (" << source.size() << " from the source, "
                                 << target.size() << " at the target)";
}

struct CodecCase {
    const char* name;
    const char* mount;
    const char* video;  // the pusher's video element, or ""
    const char* audio;  // the pusher's audio element, or ""
    const char* format; // the video as rebuilt, for the decoder; "" for audio only
    int pt;             // payload type of what is checked
    int width;
    int height;
    friend void PrintTo(const CodecCase& c, std::ostream* os) { *os << c.name; }
};

class RelayCodecTest : public RelayTest, public ::testing::WithParamInterface<CodecCase> { };

// Each codec of a source is relayed, passed through or transcoded as the
// configuration asks, and what arrives decodes at the expected size.
TEST_P(RelayCodecTest, WhatArrivesDecodes)
{
    const CodecCase& c = GetParam();
    ASSERT_TRUE(server_->ready()) << server_->log();
    vxtest::UdpCapture video(vport);
    vxtest::UdpCapture audio(aport);
    RelaySpec spec { server_->url(c.mount), c.video, c.audio };
    auto daemon = start(relay_config(spec, vport, aport));
    vxtest::UdpCapture& checked = *c.format ? video : audio;
    // The audio source sends 1024 samples a packet, about eight a second.
    const size_t enough = *c.format ? 150 : 30;
    ASSERT_TRUE(vxtest::wait_until([&] { return checked.count() > enough; }, 25s)) << checked.count() << "\n" << log();
    daemon.reset();
    const std::vector<RtpPacket> packets = checked.packets();
    ASSERT_EQ(packets.front().pt(), c.pt);
    if (!*c.format) {
        // G.711 µ-law: 8000 samples a second of a tone, not of silence.
        size_t loud = 0;
        for (const RtpPacket& p : packets) {
            for (size_t i = 0; i < p.payload_size(); ++i) {
                loud += (p.payload()[i] & 0x7F) < 0x70;
            }
        }
        EXPECT_GT(loud, 1000u);
        return;
    }
    const Rebuilt rebuilt = rebuild_video(c.format, packets, c.pt);
    ASSERT_GT(rebuilt.frames.size(), 20u);
    const std::string path = dir.file(std::string("relayed.") + c.format);
    vxtest::expect_pictures(path, rebuilt.frames, c.format, c.width, c.height, 20);
}

// A camera relayed to a real recording server: ffmpeg takes the ANNOUNCE
// with the source's parameter sets and AAC configuration, records both media
// and decodes the video.
TEST_F(RelayTest, ARecordingServerGetsBothMediaOfTheSource)
{
    ASSERT_TRUE(server_->ready()) << server_->log();
    const int port = vxtest::free_port();
    vxtest::FfmpegRecorder rec(dir.path(), port);
    ASSERT_TRUE(vxtest::wait_until([&] { return vxtest::tcp_port_listening(port); }, 10s));
    const std::string config = "<config><log_enable>1</log_enable><log_level>1</log_level>"
                               "<reconn_interval>1</reconn_interval><pusher><src>"
        + server_->url("/h264aac") + "</src><transfer><mode>RTSP</mode><rtspurl>rtsp://127.0.0.1:"
        + std::to_string(port)
        + "/live</rtspurl></transfer><video><codec>H264</codec></video><audio><codec>AAC</codec></audio>"
          "</pusher></config>";
    auto daemon = start(config);
    ASSERT_TRUE(vxtest::wait_until([&] { return log().find("RECORD") != std::string::npos; }, 20s)) << log();
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(daemon->stop(SIGTERM), 0);
    ASSERT_TRUE(rec.wait(10s).has_value()) << rec.log();
    const std::string counts = vxtest::shell("ffprobe -v error -count_frames -show_entries "
                                             "stream=codec_name,width,height,nb_read_frames -of csv=p=0 '"
        + rec.file() + "'");
    // About four seconds at 25 pictures and 47 AAC frames a second.
    int pictures = 0;
    int width = 0;
    int height = 0;
    int sounds = 0;
    std::istringstream lines(counts);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("h264,", 0) == 0) {
            std::sscanf(line.c_str(), "h264,%d,%d,%d", &width, &height, &pictures);
        } else if (line.rfind("aac,", 0) == 0) {
            std::sscanf(line.c_str(), "aac,%d", &sounds);
        }
    }
    EXPECT_EQ(width, 320) << counts << rec.log();
    EXPECT_EQ(height, 240);
    EXPECT_GT(pictures, 60) << counts;
    EXPECT_GT(sounds, 100) << counts;
}

INSTANTIATE_TEST_SUITE_P(Codecs, RelayCodecTest,
    ::testing::Values(
        CodecCase { "H265", "/h265", "<video><codec>H265</codec></video>", "", "hevc", 96, 320, 240 },
        CodecCase { "Mjpeg", "/mjpeg", "<video><codec>JPEG</codec></video>", "", "mjpeg", 26, 320, 240 },
        CodecCase { "Mpeg4", "/mp4v", "<video><codec>MP4</codec></video>", "", "m4v", 96, 320, 240 },
        CodecCase { "Pcmu", "/pcmu", "", "<audio><codec>G711U</codec></audio>", "", 0, 0, 0 },
        CodecCase { "H264ToSmallerH264", "/h264aac",
            "<video><codec>H264</codec><width>160</width><height>120</height></video>", "", "h264", 96, 160, 120 },
        CodecCase { "H264ToH265", "/h264aac", "<video><codec>H265</codec></video>", "", "hevc", 96, 320, 240 },
        CodecCase { "MjpegToH264", "/mjpeg", "<video><codec>H264</codec></video>", "", "h264", 96, 320, 240 }),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Transports, RelayTransportTest,
    ::testing::Values(TransportCase { "Interleaved", "", false },
        TransportCase { "Udp", "<src_transport>UDP</src_transport>", false },
        TransportCase { "Multicast", "<src_transport>MULTICAST</src_transport>", true }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

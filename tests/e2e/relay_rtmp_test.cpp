// RTMP sources relayed by the real daemon: ffmpeg publishes a looped H.264 +
// AAC clip to nginx's RTMP module, the daemon plays it from there as a relay
// source, and what leaves as RTP is rebuilt, decoded and compared with what
// an independent player gets from the same server.

#include "rtp/rtp_depack.h"
#include "support/daemon_fixture.h"
#include "support/ffmpeg_recorder.h"
#include "support/media_tools.h"
#include "support/test_util.h"
#include "support/video_wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using vxtest::RtpPacket;

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;

std::string replace_all(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// nginx with the RTMP module, in a directory of its own, stopped by its PID.
class RtmpServer {
public:
    explicit RtmpServer(const std::string& dir, int port = vxtest::free_port())
        : port_(port)
    {
        const std::string conf = dir + "/nginx-rtmp.conf";
        const std::string text = vxtest::read_file(std::string(VOXTREL_SOURCE_DIR) + "/tests/peers/nginx-rtmp.conf.in");
        vxtest::write_file(conf, replace_all(replace_all(text, "__DIR__", dir), "__PORT__", std::to_string(port_)));
        nginx_ = std::make_unique<vxtest::Child>(
            std::vector<std::string> { "nginx", "-p", dir, "-e", dir + "/error.log", "-c", conf },
            vxtest::Child::Options { dir, dir + "/nginx.out", dir + "/nginx.out", {} });
        ready_ = vxtest::wait_until([this] { return vxtest::tcp_port_listening(port_); }, 10s);
    }
    ~RtmpServer() { nginx_->stop(3000ms); }
    bool ready() const { return ready_; }
    int port() const { return port_; }
    std::string url(const std::string& name) const
    {
        return "rtmp://127.0.0.1:" + std::to_string(port_) + "/live/" + name;
    }

private:
    int port_;
    std::unique_ptr<vxtest::Child> nginx_;
    bool ready_ = false;
};

// The frames of the H.264 stream sent with payload type 96.
std::vector<std::vector<uint8_t>> rebuild_h264(const std::vector<RtpPacket>& packets)
{
    std::vector<std::vector<uint8_t>> frames;
    H264Depacketizer d;
    h264_depacketizer_init(
        &d,
        [](uint8_t* data, int size, uint32_t, uint16_t, void* user) {
            static_cast<std::vector<std::vector<uint8_t>>*>(user)->emplace_back(data, data + size);
        },
        &frames);
    for (const RtpPacket& p : packets) {
        if (p.pt() == 96) {
            h264_data_rx(&d, p.bytes.data(), static_cast<int>(p.bytes.size()));
        }
    }
    h264_depacketizer_release(&d);
    return frames;
}

std::vector<uint8_t> joined(const std::vector<std::vector<uint8_t>>& frames)
{
    std::vector<uint8_t> all;
    for (const auto& f : frames) {
        all.insert(all.end(), f.begin(), f.end());
    }
    return all;
}

// The slices of an Annex-B stream, each by its content (FNV-1a and length).
using UnitId = std::pair<uint64_t, size_t>;
std::vector<UnitId> slice_ids(const std::vector<uint8_t>& stream)
{
    std::vector<UnitId> ids;
    for (const auto& unit : vxtest::video_wire::annexb_units(stream)) {
        const int t = vxtest::video_wire::nal_type(unit, false);
        if (t == 1 || t == 5) {
            uint64_t h = 1469598103934665603ull;
            for (const uint8_t b : unit) {
                h = (h ^ b) * 1099511628211ull;
            }
            ids.emplace_back(h, unit.size());
        }
    }
    return ids;
}

class RelayRtmpTest : public vxtest::DaemonFixture {
protected:
    void SetUp() override
    {
        vxtest::DaemonFixture::SetUp();
        // A short looped clip: a key picture every second, stereo AAC.
        const vxtest::RunResult made = vxtest::run({ "ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi",
                                                       "-i", "testsrc2=size=320x240:rate=25", "-f", "lavfi", "-i",
                                                       "sine=frequency=440:sample_rate=44100", "-t", "4", "-c:v",
                                                       "libx264", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac",
                                                       "-ac", "2", dir.file("clip.mp4") },
            60s);
        ASSERT_EQ(made.status, 0);
        server_ = std::make_unique<RtmpServer>(dir.path());
        ASSERT_TRUE(server_->ready()) << vxtest::read_file(dir.file("error.log"));
    }

    void TearDown() override
    {
        publisher_.reset();
        server_.reset();
    }

    // `audio`: how the publisher sends the clip's sound.
    void publish(const std::vector<std::string>& audio = { "-c:a", "copy" })
    {
        std::vector<std::string> argv { "ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i",
            dir.file("clip.mp4"), "-c:v", "copy" };
        argv.insert(argv.end(), audio.begin(), audio.end());
        argv.insert(argv.end(), { "-f", "flv", server_->url("cam") });
        publisher_ = std::make_unique<vxtest::Child>(
            argv, vxtest::Child::Options { dir.path(), "", dir.file("publisher.err"), {} });
    }

    std::string config(const std::string& audio_codec = "AAC") const
    {
        return "<config><log_enable>1</log_enable><log_level>1</log_level><reconn_interval>1</reconn_interval>"
               "<pusher><src>"
            + server_->url("cam")
            + "</src><transfer><mode>UDP</mode><ip>127.0.0.1</ip><vport>" + std::to_string(vport) + "</vport><aport>"
            + std::to_string(aport) + "</aport></transfer><video><codec>H264</codec></video><audio><codec>"
            + audio_codec + "</codec></audio></pusher></config>";
    }

    const int vport = vxtest::free_port(true);
    const int aport = vxtest::free_port(true);
    std::unique_ptr<RtmpServer> server_;
    std::unique_ptr<vxtest::Child> publisher_;
};

TEST_F(RelayRtmpTest, H264AndAacArriveDecodableWithParameterSetsAheadOfEveryKeyFrame)
{
    publish();
    vxtest::UdpCapture video(vport);
    vxtest::UdpCapture audio(aport);
    auto daemon = start(config());
    ASSERT_TRUE(vxtest::wait_until([&] { return video.count() > 300 && audio.count() > 100; }, 30s))
        << video.count() << " " << audio.count() << "\n" << log();

    const auto frames = rebuild_h264(video.packets());
    ASSERT_GT(frames.size(), 50u);
    int keys = 0;
    bool sps = false;
    bool pps = false;
    for (const auto& unit : vxtest::video_wire::annexb_units(joined(frames))) {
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
    EXPECT_GE(keys, 2);

    std::ofstream es(dir.file("relayed.h264"), std::ios::binary);
    const std::vector<uint8_t> all = joined(frames);
    es.write(reinterpret_cast<const char*>(all.data()), static_cast<std::streamsize>(all.size()));
    es.close();
    const auto probe = vxtest::video_wire::probe_pictures(dir.file("relayed.h264"), "h264", kWidth, kHeight);
    EXPECT_GT(probe.frames, 50) << probe.other_output;
    EXPECT_EQ(probe.wrong_size, 0) << probe.other_output;

    const std::vector<RtpPacket> sound = audio.packets();
    ASSERT_FALSE(sound.empty());
    EXPECT_EQ(sound.front().pt(), 97);
    daemon.reset();
}

// G.711 A-law from the publisher goes out as PCMA as it came: the tone, not
// the silence the daemon sends when a source has no sound.
TEST_F(RelayRtmpTest, AlawAudioIsPassedThrough)
{
    publish({ "-c:a", "pcm_alaw", "-ar", "8000", "-ac", "1" });
    vxtest::UdpCapture audio(aport);
    auto daemon = start(config("G711A"));
    ASSERT_TRUE(vxtest::wait_until([&] { return audio.count() > 50; }, 30s)) << audio.count() << "\n" << log();
    int tone = 0;
    for (const RtpPacket& p : audio.packets()) {
        EXPECT_EQ(p.pt(), 8);
        const bool silent = std::all_of(p.bytes.begin() + 12, p.bytes.end(), [](uint8_t b) { return b == 0xD5; });
        tone += silent ? 0 : 1;
    }
    EXPECT_GT(tone, 40);
}

// The slices the target gets are those an independent player takes from the
// same server, byte for byte and in the same order.
TEST_F(RelayRtmpTest, SlicesAreThoseAnotherPlayerGetsByteForByte)
{
    publish();
    vxtest::UdpCapture video(vport);
    auto daemon = start(config());
    ASSERT_TRUE(vxtest::wait_until([&] { return video.count() > 100; }, 30s)) << log();

    const vxtest::RunResult player = vxtest::run({ "ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-rw_timeout",
                                                     "5000000", "-i", server_->url("cam"), "-t", "4", "-an", "-c:v",
                                                     "copy", "-bsf:v", "h264_mp4toannexb", "-f", "h264",
                                                     dir.file("player.h264") },
        30s);
    ASSERT_EQ(player.status, 0);
    // What the player saw last is on its way to the target too.
    std::this_thread::sleep_for(500ms);
    const std::vector<UnitId> source = slice_ids(
        [&] {
            const std::string text = vxtest::read_file(dir.file("player.h264"));
            return std::vector<uint8_t>(text.begin(), text.end());
        }());
    const std::vector<UnitId> target = slice_ids(joined(rebuild_h264(video.packets())));
    ASSERT_GT(source.size(), 50u);

    // The clip loops: the place where the most slices in a row match is where
    // the player's stream lies in the target's.
    size_t best_run = 0;
    size_t best_offset = 0;
    for (size_t off = 0; off < target.size(); ++off) {
        size_t run = 0;
        while (run < source.size() && off + run < target.size() && target[off + run] == source[run]) {
            ++run;
        }
        if (run > best_run) {
            best_run = run;
            best_offset = off;
        }
    }
    const size_t overlap = std::min(source.size(), target.size() - best_offset);
    EXPECT_GE(overlap, 50u);
    EXPECT_EQ(best_run, overlap) << "the target's slices differ from the player's after " << best_run << " of "
                                 << overlap;
}

// The publisher leaves and comes back, again and again, and then the server
// itself goes away and comes back: each time the relayed stream resumes.
TEST_F(RelayRtmpTest, OutputResumesAfterThePublisherOrTheServerComesBack)
{
    publish();
    vxtest::UdpCapture video(vport);
    auto daemon = start(config());
    ASSERT_TRUE(vxtest::wait_until([&] { return video.count() > 100; }, 30s)) << log();
    for (int round = 0; round < 3; ++round) {
        publisher_->stop(3000ms);
        std::this_thread::sleep_for(1s);
        const size_t before = video.count();
        publish();
        EXPECT_TRUE(vxtest::wait_until([&] { return video.count() > before + 100; }, 30s))
            << "round " << round << ": " << video.count() - before << " packets\n" << log();
    }

    publisher_.reset();
    const int port = server_->port();
    server_.reset();
    std::this_thread::sleep_for(500ms);
    server_ = std::make_unique<RtmpServer>(dir.path(), port);
    ASSERT_TRUE(server_->ready());
    const size_t before = video.count();
    publish();
    EXPECT_TRUE(vxtest::wait_until([&] { return video.count() > before + 100; }, 30s))
        << "after the server came back: " << video.count() - before << " packets\n" << log();
    daemon.reset();
    // Clients replaced while their streams ended leave nothing behind.
    EXPECT_EQ(vxtest::read_file(dir.file("stdout.err")).find("Sanitizer"), std::string::npos)
        << vxtest::read_file(dir.file("stdout.err"));
}

} // namespace

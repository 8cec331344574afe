// A file pushed as plain RTP, read packet by packet as a receiver that cuts
// access units at the marker reads it: one access unit per picture of the
// file, every packet of it under one timestamp, the parameter sets inside
// the key picture's unit and the marker on its last packet only. Covers the
// stream passed through as stored, the stream made by the encoder, and a
// relayed RTSP source.

#include "support/daemon_fixture.h"
#include "support/media_tools.h"
#include "support/play_server.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using vxtest::RtpPacket;

namespace {

constexpr int kFrames = 25;

struct AccessUnit {
    uint32_t ts = 0;
    std::vector<int> types; // NAL units that start in it, in order
    bool timestamps_agree = true;
    bool complete = false; // ended by a marker
};

// NAL type a packet starts (a fragment's own type on its first piece), -1
// for a packet that goes on with a fragmented unit.
int started_type(const RtpPacket& p, bool h265)
{
    const uint8_t* pl = p.payload();
    const size_t n = p.payload_size();
    if (n < 2) {
        return n == 1 && !h265 ? (pl[0] & 0x1F) : -1;
    }
    if (h265) {
        const int t = (pl[0] >> 1) & 0x3F;
        if (t == 49) {
            return n >= 3 && (pl[2] & 0x80) ? (pl[2] & 0x3F) : -1;
        }
        return t;
    }
    const int t = pl[0] & 0x1F;
    if (t == 28) {
        return (pl[1] & 0x80) ? (pl[1] & 0x1F) : -1;
    }
    return t;
}

std::vector<AccessUnit> cut_at_markers(const std::vector<RtpPacket>& packets, bool h265)
{
    std::vector<AccessUnit> units;
    bool open = false;
    for (const RtpPacket& p : packets) {
        if (!open) {
            units.push_back({ p.ts(), {}, true, false });
            open = true;
        }
        AccessUnit& u = units.back();
        u.timestamps_agree = u.timestamps_agree && p.ts() == u.ts;
        const int t = started_type(p, h265);
        if (t >= 0) {
            u.types.push_back(t);
        }
        open = !p.marker();
        u.complete = p.marker();
    }
    return units;
}

// Checks what a receiver cutting at the marker sees; returns the number of
// key pictures.
int check_units(const std::vector<AccessUnit>& units, bool h265)
{
    const auto is_set = [&](int t) { return h265 ? (t >= 32 && t <= 34) : (t == 7 || t == 8); };
    const auto is_slice = [&](int t) { return h265 ? t < 32 : (t >= 1 && t <= 5); };
    const auto is_key = [&](int t) { return h265 ? (t >= 16 && t <= 23) : t == 5; };
    int keys = 0;
    for (size_t i = 0; i < units.size(); ++i) {
        const AccessUnit& u = units[i];
        SCOPED_TRACE("access unit " + std::to_string(i));
        EXPECT_TRUE(u.timestamps_agree);
        if (!u.complete) {
            EXPECT_EQ(i + 1, units.size()) << "only the last one may be cut short by the stop";
            continue;
        }
        if (u.types.empty()) {
            ADD_FAILURE() << "an access unit without a NAL unit";
            continue;
        }
        EXPECT_TRUE(is_slice(u.types.back())) << "the marker is on the picture's last packet";
        const bool key = std::any_of(u.types.begin(), u.types.end(), is_key);
        keys += key ? 1 : 0;
        if (key) {
            EXPECT_TRUE(std::any_of(u.types.begin(), u.types.end(), is_set)) << "a key picture brings its sets";
        }
        if (i > 0) {
            EXPECT_NE(u.ts, units[i - 1].ts);
        }
    }
    return keys;
}

struct Case {
    const char* name;
    const char* file;
    const char* encode_args;
    const char* video; // the pusher's video element
    bool h265;
};

class RtpAccessUnitTest : public vxtest::DaemonFixture, public ::testing::WithParamInterface<Case> { };

TEST_P(RtpAccessUnitTest, EachPictureIsOneAccessUnitWithItsParameterSetsAndOneMarker)
{
    const Case& c = GetParam();
    const std::string path = dir.file(c.file);
    // B-frames too: their send order differs from their display order.
    ASSERT_TRUE(vxtest::ffmpeg("-f lavfi -i testsrc2=size=160x120:rate=25 -frames:v " + std::to_string(kFrames)
        + " -g 10 -pix_fmt yuv420p " + c.encode_args + " '" + path + "'"));
    const int vport = vxtest::free_port(true);
    vxtest::UdpCapture cap(vport);
    auto d = start(std::string("<config><log_enable>1</log_enable><log_level>1</log_level><loop_nums>1</loop_nums>")
        + "<pusher><src>" + path + "</src><transfer><mode>UDP</mode><ip>127.0.0.1</ip><vport>"
        + std::to_string(vport) + "</vport><aport>" + std::to_string(vport + 10) + "</aport></transfer>" + c.video
        + "</pusher></config>");
    ASSERT_TRUE(wait_pusher_end(20s)) << out();
    std::this_thread::sleep_for(300ms);
    const auto units = cut_at_markers(cap.packets(), c.h265);

    ASSERT_EQ(units.size(), static_cast<size_t>(kFrames)) << "one access unit per picture, none for the sets";
    EXPECT_TRUE(units.back().complete);
    const int keys = check_units(units, c.h265);
    EXPECT_GE(keys, 3);
    EXPECT_EQ(d->stop(SIGTERM), 0);
}

INSTANTIATE_TEST_SUITE_P(Paths, RtpAccessUnitTest,
    ::testing::Values(Case { "H264PassedThrough", "h264.mp4", "-c:v libx264", "<video><codec>H264</codec></video>",
                          false },
        Case { "H265PassedThrough", "h265.mkv", "-c:v libx265 -x265-params log-level=error",
            "<video><codec>H265</codec></video>", true },
        Case { "H264Encoded", "src.mp4", "-c:v libx264",
            // A key picture every frame-rate pictures: 10 gives three.
            "<video><codec>H264</codec><width>96</width><height>64</height><framerate>10</framerate></video>", false },
        Case { "H265EncodedFromH264", "src264.mp4", "-c:v libx264",
            "<video><codec>H265</codec><width>96</width><height>64</height><framerate>10</framerate></video>", true }),
    [](const auto& info) { return std::string(info.param.name); });

// A camera's stream relayed as it is: its own parameter sets ride with its
// key pictures, and those the relay adds ahead of a receiver's first picture
// join that picture's access unit.
class RelayAccessUnitTest : public vxtest::DaemonFixture, public ::testing::WithParamInterface<Case> { };

TEST_P(RelayAccessUnitTest, EachRelayedPictureIsOneAccessUnit)
{
    const Case& c = GetParam();
    vxtest::PlayServer camera;
    ASSERT_TRUE(camera.ready()) << camera.log();
    const int vport = vxtest::free_port(true);
    std::vector<RtpPacket> packets;
    {
        vxtest::UdpCapture cap(vport);
        auto d = start(std::string("<config><log_enable>1</log_enable><log_level>1</log_level>")
            + "<pusher><src>" + camera.url(c.file) + "</src><transfer><mode>UDP</mode><ip>127.0.0.1</ip><vport>"
            + std::to_string(vport) + "</vport><aport>" + std::to_string(vport + 10) + "</aport></transfer>"
            + c.video + "</pusher></config>");
        // Three seconds of a source with a key picture every second.
        ASSERT_TRUE(vxtest::wait_until([&] { return cap.count() > 0; }, 20s)) << log();
        std::this_thread::sleep_for(3s);
        EXPECT_EQ(d->stop(SIGTERM), 0);
        packets = cap.packets();
    }
    const auto units = cut_at_markers(packets, c.h265);
    EXPECT_GE(units.size(), 50u);
    EXPECT_GE(check_units(units, c.h265), 2);
}

INSTANTIATE_TEST_SUITE_P(Sources, RelayAccessUnitTest,
    ::testing::Values(Case { "H264", "/h264aac", "", "<video><codec>H264</codec></video>", false },
        Case { "H265", "/h265", "", "<video><codec>H265</codec></video>", true }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

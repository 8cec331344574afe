// What a receiver that cuts access units at the marker sees: every path by
// which parameter sets reach the video send thread (carried in the picture's
// own unit, sent ahead of it as a frame of their own by the file source or
// the relay, or by an encoder ahead of its key pictures) gives one timestamp
// per access unit and the marker on its last packet only.

#include "base/codec_ids.h"
#include "base/hqueue.h"
#include "pusher/media_queue.h"
#include "pusher/media_source.h"
#include "pusher/rspua.h"
#include "pusher/source_pipeline.h"
#include "pusher/video_only_source.h"
#include "support/media_tools.h"
#include "support/test_util.h"
#include "support/x265_leak_suppression.h"

#include "media/video_encoder.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

namespace {

// One frame as a source hands it to the sink.
struct Frame {
    Bytes bytes;
    bool timed;
    bool picture; // a picture: the source waits a little after it, as a live one would
};

// Start code + NAL header byte(s) + a few body bytes.
Bytes nal(std::initializer_list<uint8_t> header, size_t body = 6)
{
    Bytes b { 0, 0, 0, 1 };
    b.insert(b.end(), header);
    for (size_t i = 0; i < body; ++i) {
        b.push_back(static_cast<uint8_t>(0x40 + i % 64));
    }
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

const Bytes kSps = nal({ 0x67, 0x42, 0xC0, 0x1E });
const Bytes kPps = nal({ 0x68, 0xCE });
const Bytes kSei = nal({ 0x06, 0x05 });
const Bytes kAud = nal({ 0x09, 0xF0 }, 0);
const Bytes kIdr = nal({ 0x65, 0x88 }, 3000); // cut into FU-A fragments
const Bytes kP = nal({ 0x41, 0x9A });
const Bytes kVps = nal({ 0x40, 0x01 });
const Bytes kSps5 = nal({ 0x42, 0x01 });
const Bytes kPps5 = nal({ 0x44, 0x01 });
const Bytes kIdr5 = nal({ 0x26, 0x01 }, 3000);
const Bytes kTrail5 = nal({ 0x02, 0x01 });

using FrameScript = std::function<void(FrameSink&, const std::atomic<bool>&, int& pictures)>;

// Plays a script into the sink, then ends.
class ScriptSource final : public pushertest::VideoOnlySource {
public:
    ScriptSource(FrameScript script, std::atomic<int>& pictures)
        : script_(std::move(script))
        , pictures_(pictures)
    {
    }
    const char* log_tag() const override { return "script_source"; }
    void run(FrameSink& sink, const std::atomic<bool>& running) override
    {
        int pictures = 0;
        script_(sink, running, pictures);
        pictures_ = pictures;
    }

private:
    FrameScript script_;
    std::atomic<int>& pictures_;
};

FrameScript play(std::vector<Frame> frames)
{
    return [frames = std::move(frames)](FrameSink& sink, const std::atomic<bool>& running, int& pictures) {
        for (const Frame& f : frames) {
            if (!running) {
                return;
            }
            sink.put(MEDIA_KIND_VIDEO, f.bytes.data(), f.bytes.size(), 0, f.timed);
            if (f.picture) {
                ++pictures;
                std::this_thread::sleep_for(3ms);
            }
        }
    };
}

// A real encoder's output, delivered as the file and relay sources deliver
// it: parameter sets ahead of key pictures as frames of their own.
FrameScript encode(int codec, int count)
{
    return [codec, count](FrameSink& sink, const std::atomic<bool>& running, int& pictures) {
        struct Out {
            FrameSink* sink;
            int pictures = 0;
        } out { &sink };
        CVideoEncoder encoder;
        // Key pictures every 5 pictures (the frame rate) to see several.
        const VideoEncodeParam param { 64, 48, AV_PIX_FMT_YUV420P, 0, codec, 64, 48, 5.0, 200 };
        if (!encoder.init(&param)) {
            ADD_FAILURE() << "encoder";
            return;
        }
        encoder.addCallback(
            [](uint8_t* data, int size, int timed, void* user) {
                auto* o = static_cast<Out*>(user);
                o->sink->put(MEDIA_KIND_VIDEO, data, static_cast<size_t>(size), 0, timed != 0);
                if (timed) {
                    ++o->pictures;
                    std::this_thread::sleep_for(3ms);
                }
            },
            &out);
        Bytes picture(64 * 48 * 3 / 2);
        for (int i = 0; i < count && running; ++i) {
            std::fill(picture.begin(), picture.end(), static_cast<uint8_t>(60 + 7 * i));
            encoder.encodeBuffer(picture.data());
        }
        encoder.close();
        pictures = out.pictures;
    };
}

// The NAL type each packet starts or carries (the fragmented unit's type on
// its first fragment, -1 on the others).
int packet_nal_type(const vxtest::RtpPacket& p, bool h265)
{
    const uint8_t* pl = p.payload();
    if (p.payload_size() < (h265 ? 2u : 1u)) {
        return -2;
    }
    if (h265) {
        const int t = (pl[0] >> 1) & 0x3F;
        if (t == 49 && p.payload_size() >= 3) {
            return (pl[2] & 0x80) ? (pl[2] & 0x3F) : -1;
        }
        return t;
    }
    const int t = pl[0] & 0x1F;
    if (t == 28 && p.payload_size() >= 2) {
        return (pl[1] & 0x80) ? (pl[1] & 0x1F) : -1;
    }
    return t;
}

struct AccessUnit {
    uint32_t ts;
    std::vector<int> types; // NAL units in order
    int markers = 0;
    bool marker_last = false;
};

// Cuts the packets where a receiver would: after each marker.
std::vector<AccessUnit> cut_at_markers(const std::vector<vxtest::RtpPacket>& packets, bool h265)
{
    std::vector<AccessUnit> units;
    bool open = false;
    for (const auto& p : packets) {
        if (!open) {
            units.push_back({ p.ts(), {}, 0, false });
            open = true;
        }
        AccessUnit& u = units.back();
        EXPECT_EQ(p.ts(), u.ts) << "every packet of an access unit has its timestamp";
        const int t = packet_nal_type(p, h265);
        if (t >= 0) {
            u.types.push_back(t);
        }
        if (p.marker()) {
            open = false;
            u.marker_last = true;
        }
    }
    return units;
}

class AccessUnitTest : public ::testing::Test {
protected:
    // Plays the script through a fresh agent and returns what arrived.
    std::vector<vxtest::RtpPacket> run(int codec, FrameScript script)
    {
        cap.reset(); // its port is free again before the next capture binds it
        cap = std::make_unique<vxtest::UdpCapture>(port);
        rua = std::make_unique<RSPUA>();
        std::snprintf(rua->src, sizeof rua->src, "%s", "script");
        rua->transfer.mode = TRANSFER_UDP;
        std::snprintf(rua->transfer.ip, sizeof rua->transfer.ip, "%s", "127.0.0.1");
        rua->transfer.vport = port;
        rua->transfer.aport = port + 2;
        rua->video.codec = codec;
        rua->pace_framerate = 200;
        rua->owner.failed = [](RSPUA* r) { r->running = false; };
        rua->owner.open_failed = [](RSPUA*, LogHold& hold) { hold.discard(); };
        rua->owner.opened = [](RSPUA*) {};
        rua->source = std::make_unique<ScriptSource>(std::move(script), pictures);
        open_agent_source(*rua);
        rua->running = true;
        std::atomic<bool> ended { false };
        std::thread t([&] {
            run_source_pipeline(rua.get());
            ended = true;
        });
        const bool done = vxtest::wait_until([&] { return ended.load(); }, 20s);
        if (!done) {
            rua->running = false;
        }
        t.join();
        EXPECT_TRUE(done);
        // The last datagrams may still be on their way through loopback.
        size_t seen = 0;
        vxtest::wait_until(
            [&] {
                const size_t n = cap->count();
                const bool still = n == seen;
                seen = n;
                return still && n > 0;
            },
            2s);
        return cap->packets();
    }

    const int port = vxtest::free_port(true);
    std::unique_ptr<vxtest::UdpCapture> cap;
    std::atomic<int> pictures { 0 };
    std::unique_ptr<RSPUA> rua;
};

struct Case {
    const char* name;
    int codec;
    std::vector<Frame> frames;
    std::vector<std::vector<int>> units; // NAL types of each access unit on the wire
};

TEST_F(AccessUnitTest, ParameterSetsLeaveWithTheirPictureUnderItsTimestampAndMarker)
{
    const Case cases[] = {
        { "carried in the picture's unit", VIDEO_CODEC_H264,
            { { cat({ kSps, kPps, kIdr }), true, true }, { kP, true, true }, { kP, true, true } },
            { { 7, 8, 5 }, { 1 }, { 1 } } },
        // CFileDemux pass-through and CVideoEncoder: the sets untimed, then
        // the timed picture.
        { "sent ahead as a frame of their own", VIDEO_CODEC_H264,
            { { cat({ kSps, kPps }), false, false }, { kIdr, true, true }, { kP, true, true },
                { cat({ kSps, kPps }), false, false }, { cat({ kSei, kIdr }), true, true } },
            { { 7, 8, 5 }, { 1 }, { 7, 8, 6, 5 } } },
        // A relay: everything untimed, the source's units one by one.
        { "relayed unit by unit", VIDEO_CODEC_H264,
            { { kAud, false, false }, { kSps, false, false }, { kPps, false, false }, { kSei, false, false },
                { kIdr, false, true }, { kP, false, true } },
            { { 9, 7, 8, 6, 5 }, { 1 } } },
        { "H.265 sets ahead", VIDEO_CODEC_H265,
            { { cat({ kVps, kSps5, kPps5 }), false, false }, { kIdr5, true, true }, { kTrail5, true, true } },
            { { 32, 33, 34, 19 }, { 1 } } },
        // More heads than a picture ever has: they go out as before rather
        // than being held without bound.
        { "a source of nothing but parameter sets", VIDEO_CODEC_H264,
            { { kSps, false, false }, { kPps, false, false }, { kSps, false, false }, { kPps, false, false },
                { kSps, false, false }, { kIdr, true, true } },
            { { 7, 8, 7, 8, 7 }, { 5 } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool h265 = c.codec == VIDEO_CODEC_H265;
        const auto units = cut_at_markers(run(c.codec, play(c.frames)), h265);
        ASSERT_EQ(units.size(), c.units.size());
        for (size_t i = 0; i < units.size(); ++i) {
            EXPECT_EQ(units[i].types, c.units[i]) << "unit " << i;
            EXPECT_TRUE(units[i].marker_last) << "unit " << i;
            if (i > 0) {
                EXPECT_NE(units[i].ts, units[i - 1].ts) << "unit " << i << " has a time of its own";
            }
        }
    }
}

TEST_F(AccessUnitTest, AnEncodersPicturesAndTheirParameterSetsMakeOneAccessUnitEach)
{
    for (const int codec : { VIDEO_CODEC_H264, VIDEO_CODEC_H265 }) {
        SCOPED_TRACE(codec == VIDEO_CODEC_H265 ? "H.265" : "H.264");
        const bool h265 = codec == VIDEO_CODEC_H265;
        const auto units = cut_at_markers(run(codec, encode(codec, 12)), h265);
        ASSERT_GT(pictures.load(), 0);
        ASSERT_EQ(static_cast<int>(units.size()), pictures.load()) << "one access unit per picture";
        const int first_set = h265 ? 32 : 7;
        const auto is_slice = [h265](int t) { return h265 ? t < 32 : (t >= 1 && t <= 5); };
        const auto is_key = [h265](int t) { return h265 ? (t >= 16 && t <= 23) : t == 5; };
        int keys = 0;
        for (size_t i = 0; i < units.size(); ++i) {
            const auto& types = units[i].types;
            ASSERT_FALSE(types.empty());
            EXPECT_TRUE(is_slice(types.back())) << "unit " << i << " ends with its picture";
            const bool key = std::any_of(types.begin(), types.end(), is_key);
            if (key) {
                ++keys;
                EXPECT_EQ(types.front(), first_set) << "unit " << i << ": the key picture's sets open its unit";
            }
            if (i > 0) {
                EXPECT_NE(units[i].ts, units[i - 1].ts);
            }
        }
        EXPECT_GE(keys, 2);
    }
}

} // namespace

// The media proxy in one process, with a scripted protocol client: sharing,
// pass-through with parameter sets, video and audio transcoding, the
// growing reconnect pause, retried starts, bursts of failures, subscribers
// leaving mid-stream and the fmtp lines.

#include "base/codec_ids.h"
#include "base/log.h"
#include "base/media_kind.h"
#include "bitstream/nal.h"
#include "media/audio_decoder.h"
#include "media/video_decoder.h"
#include "relay/media_proxy.h"
#include "relay/scripted_client.h"
#include "rtp/rtp_jpeg_scan.h"
#include "support/media_tools.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/frame.h>
}

using namespace std::chrono_literals;
using relaytest::ClientScript;
using relaytest::ScriptInForce;
using relaytest::Unit;

namespace {

constexpr const char* kScheme = "scripted://";
// One step of the reconnect pause. A pause of 16 then lasts 80 ms, which keeps the tests of
// repeated failures short.
constexpr auto kPauseUnit = 5ms;

// What a decoder made of units of `codec`: how many pictures, and the size
// of the last one; `opened` false when the decoder could not be set up.
struct Decoded {
    bool opened = false;
    int pictures = 0;
    int width = 0;
    int height = 0;
};

Decoded decode_all(int codec, const std::vector<Unit>& units)
{
    Decoded seen;
    CVideoDecoder check;
    if (!check.init(codec, nullptr, 0, HW_DECODE_NONE)) {
        return seen;
    }
    seen.opened = true;
    check.callback = [](AVFrame* f, void* user) {
        auto& s = *static_cast<Decoded*>(user);
        ++s.pictures;
        s.width = f->width;
        s.height = f->height;
    };
    check.userData = &seen;
    for (const Unit& u : units) {
        check.decode(u.data(), static_cast<int>(u.size()), AV_NOPTS_VALUE);
    }
    check.flush();
    return seen;
}

// What one subscriber received, in order.
struct Received {
    // Guards units, which a client's thread may append to while the test reads. calls is atomic so
    // that it can be polled without the lock.
    std::mutex lock;
    std::vector<std::pair<int, Unit>> units;
    std::atomic<int> calls { 0 };
    std::chrono::milliseconds linger { 0 };

    // Static, with the object passed as user, because the proxy takes a plain function and a
    // pointer. delCallback is given the same pair to name the subscription to remove.
    static void take(const uint8_t* data, size_t size, int kind, void* user)
    {
        auto& r = *static_cast<Received*>(user);
        {
            std::lock_guard<std::mutex> guard(r.lock);
            r.units.emplace_back(kind, Unit(data, data + size));
        }
        // Counted after the unit is stored, so whoever sees ten calls also finds ten units. The
        // sleep comes last and outside the lock, so a lingering call doesn't block of().
        ++r.calls;
        if (r.linger.count() > 0) {
            std::this_thread::sleep_for(r.linger);
        }
    }
    std::vector<Unit> of(int kind)
    {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<Unit> out;
        for (const auto& [k, u] : units) {
            if (k == kind) {
                out.push_back(u);
            }
        }
        return out;
    }
};

// Sets no PROXY_FLAG_TARGET, so the proxy has no format to convert to and hands on what the source
// sends.
ProxySettings settings_for(const std::string& url)
{
    ProxySettings s;
    s.url = url;
    return s;
}

// Asks for video in a given codec and size. A width and height of 0 leave the size open, and the
// proxy then has to learn it from the source.
ProxySettings video_target(const std::string& url, int codec, int width, int height)
{
    ProxySettings s = settings_for(url);
    s.flags = PROXY_FLAG_TARGET;
    s.media_flags = PROXY_MEDIA_VIDEO;
    s.video_codec = codec;
    s.width = width;
    s.height = height;
    s.frame_rate = 10;
    return s;
}

class MediaProxyTest : public ::testing::Test {
protected:
    // The client the proxy runs now, once it has started.
    relaytest::ScriptedClient& client()
    {
        EXPECT_TRUE(vxtest::wait_until([&] { return script_.last.load() != nullptr; }, 3s));
        return *script_.last.load();
    }
    std::unique_ptr<CMediaProxy> make_proxy(const ProxySettings& s)
    {
        return std::make_unique<CMediaProxy>(s, ProxyOptions { kPauseUnit });
    }

    // Declared before in_force_, which is built from it and therefore has to be destroyed first.
    ClientScript script_;
    ScriptInForce in_force_ { script_, kScheme };
    static const relaytest::H264Stream& stream()
    {
        // Encoded once and shared by the tests of this binary, since encoding for each of them
        // would be wasted time. The tests rely on pictures 0 and 4 being key pictures.
        static const relaytest::H264Stream s = relaytest::encode_h264(160, 120, 8, 4);
        return s;
    }
    const relaytest::H264Stream& h264_ = stream();
};

// ---- sharing ----

TEST_F(MediaProxyTest, AgentsShareAProxyOnlyForTheSameSourceAndTargetMedia)
{
    struct Case {
        const char* name;
        ProxySettings second;
        bool shared;
    };
    const ProxySettings first = video_target("scripted://cam1/a", VIDEO_CODEC_H264, 0, 0);
    ProxySettings wider = first;
    wider.width = 640;
    ProxySettings with_audio = first;
    with_audio.media_flags |= PROXY_MEDIA_AUDIO;
    const Case cases[] = {
        { "same source, same media", first, true },
        // Plain TCP and UDP pushers have no target URL: only the source tells
        // them apart.
        { "another camera", video_target("scripted://cam2/a", VIDEO_CODEC_H264, 0, 0), false },
        { "another size", wider, false },
        { "another medium", with_audio, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Counts the clients of this case alone: one if the two requests share a proxy, two if
        // not.
        script_.made = 0;
        ProxyRef a = getProxy(first);
        ProxyRef b = getProxy(c.second);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a.get() == b.get(), c.shared);
        ASSERT_TRUE(vxtest::wait_until([&] { return script_.made == (c.shared ? 1 : 2); }, 3s)) << script_.made;
        EXPECT_EQ(proxyCount(), c.shared ? 1u : 2u);
        // One proxy is left in either case. A shared one is still held by b, and of two separate
        // ones the first has gone with its last share.
        freeProxy(a);
        EXPECT_EQ(proxyCount(), 1u) << "the other share keeps its proxy";
        freeProxy(b);
        EXPECT_EQ(proxyCount(), 0u);
        // Checked without waiting: freeProxy on the last share returns after the client has been
        // stopped.
        EXPECT_EQ(script_.alive, 0) << "the last share stops the client";
    }
    std::lock_guard<std::mutex> guard(script_.lock);
    EXPECT_NE(std::find(script_.urls.begin(), script_.urls.end(), "scripted://cam2/a"), script_.urls.end())
        << "each source is played from its own URL";
}

// ---- video ----

TEST_F(MediaProxyTest, PassThroughDeliversTheUnitsAsTheyCameWithParameterSetsWhereADecoderNeedsThem)
{
    script_.param_units = { h264_.sps, h264_.pps };
    script_.pushes_param_sets = false; // the test delivers every unit itself
    auto proxy = make_proxy(video_target("scripted://cam/pass", VIDEO_CODEC_H264, 160, 120));
    auto& c = client();
    ASSERT_TRUE(vxtest::wait_until([&] { return proxy->connected(); }, 3s));

    ASSERT_GE(h264_.pictures.size(), 6u);
    const Unit& idr0 = h264_.pictures[0];
    const Unit& p1 = h264_.pictures[1];
    const Unit& p2 = h264_.pictures[2];
    const Unit& idr4 = h264_.pictures[4];
    const Unit& p5 = h264_.pictures[5];
    // The expected sequences below rest on this layout, so a change in the encoder's output fails
    // here and not in a puzzling comparison later.
    ASSERT_EQ(relaytest::h264_type(idr0), 5);
    ASSERT_EQ(relaytest::h264_type(p1), 1);
    ASSERT_EQ(relaytest::h264_type(idr4), 5);
    // SPS and PPS in one buffer, the form in which the proxy inserts them. That makes an inserted
    // copy distinguishable from the two separate units the source sends.
    const Unit sets = h264_.param_sets();

    Received early;
    Received late;
    proxy->addCallback(Received::take, &early);
    // Pushes a unit into the proxy from the test's own thread, as the client would. No wait
    // follows, because the units must have reached the subscribers by the time delCallback
    // returns.
    auto send = [&](const Unit& u) { c.listener().video(u.data(), u.size()); };
    send(h264_.sps); // the size is learnt here: the decision follows
    send(h264_.pps);
    EXPECT_EQ(proxy->videoRecodec(), RECODEC_PASS);
    send(idr0);
    send(p1);
    // Joins after the key picture, so p2 is of no use to it: a decoder cannot start from a picture
    // that refers to earlier ones.
    proxy->addCallback(Received::take, &late);
    send(p2);
    send(idr4);
    send(idr4); // a key picture in two units: no parameter sets between them
    send(p5);
    proxy->delCallback(Received::take, &early);
    proxy->delCallback(Received::take, &late);

    // The sets come once more before idr0 although the source has just sent them, and again before
    // the first idr4. The second idr4 directly follows a key picture unit and gets none.
    const std::vector<Unit> want_early = { h264_.sps, h264_.pps, sets, idr0, p1, p2, sets, idr4, idr4, p5 };
    // One that joins late starts at the next key picture.
    const std::vector<Unit> want_late = { sets, idr4, idr4, p5 };
    EXPECT_EQ(early.of(MEDIA_KIND_VIDEO), want_early);
    EXPECT_EQ(late.of(MEDIA_KIND_VIDEO), want_late);
}

// A key picture without its SPS tells nothing about the size. With a target the proxy cannot yet
// choose between passing and transcoding and drops the unit; without one there is nothing to
// choose and it goes straight through.
TEST_F(MediaProxyTest, UnitsBeforeThePictureSizeIsKnownAreDroppedUnlessNoTargetIsSet)
{
    script_.pushes_param_sets = false;
    for (const bool target : { true, false }) {
        SCOPED_TRACE(target ? "target" : "no target");
        auto proxy = make_proxy(target ? video_target("scripted://cam/early", VIDEO_CODEC_H264, 0, 0)
                                       : settings_for("scripted://cam/early"));
        auto& c = client();
        Received r;
        proxy->addCallback(Received::take, &r);
        c.listener().video(h264_.pictures[0].data(), h264_.pictures[0].size());
        // Empty exactly when a target is set: the bool of the loop is also the expected answer.
        EXPECT_EQ(r.of(MEDIA_KIND_VIDEO).empty(), target);
        proxy->delCallback(Received::take, &r);
        // Ends this round's client before the next round makes another proxy on the same script.
        proxy.reset();
    }
}

struct TranscodeCase {
    const char* name;
    int codec;
    int width;
    int height;
};

// GoogleTest finds this through the type's namespace and shows the name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const TranscodeCase& c, std::ostream* os) { *os << c.name; }

class ProxyTranscodeTest : public MediaProxyTest, public ::testing::WithParamInterface<TranscodeCase> { };

TEST_P(ProxyTranscodeTest, AnotherSizeOrCodecIsDecodedAndEncodedAgain)
{
    const TranscodeCase& t = GetParam();
    script_.param_units = { h264_.sps, h264_.pps };
    auto proxy = make_proxy(video_target("scripted://cam/transcode", t.codec, t.width, t.height));
    auto& c = client();
    Received r;
    proxy->addCallback(Received::take, &r);
    // The proxy asks for the parameter sets when the client plays.
    ASSERT_TRUE(vxtest::wait_until([&] { return proxy->videoRecodec() != RECODEC_UNDECIDED; }, 3s));
    EXPECT_EQ(proxy->videoRecodec(), RECODEC_TRANSCODE);
    EXPECT_TRUE(proxy->ready());
    for (int pass = 0; pass < 3; ++pass) {
        for (const Unit& u : h264_.pictures) {
            c.listener().video(u.data(), u.size());
        }
    }
    proxy->delCallback(Received::take, &r);
    const ProxySettings s = proxy->settings();
    EXPECT_EQ(s.width, t.width);
    EXPECT_EQ(s.height, t.height);

    const std::vector<Unit> out = r.of(MEDIA_KIND_VIDEO);
    ASSERT_FALSE(out.empty());
    const Decoded seen = decode_all(t.codec, out);
    ASSERT_TRUE(seen.opened);
    EXPECT_GT(seen.pictures, 0);
    EXPECT_EQ(seen.width, t.width);
    EXPECT_EQ(seen.height, t.height);
}

// One case changes the size and keeps the codec, the other changes the codec and keeps the size:
// either difference alone has to lead to transcoding.
INSTANTIATE_TEST_SUITE_P(Targets, ProxyTranscodeTest,
    ::testing::Values(TranscodeCase { "LargerH264", VIDEO_CODEC_H264, 320, 240 },
        TranscodeCase { "Mpeg4SameSize", VIDEO_CODEC_MP4, 160, 120 }),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Motion JPEG that RTP/JPEG cannot carry ----

struct JpegCase {
    const char* name;
    const char* huffman; // the ffmpeg encoder's -huffman
    bool target;         // JPEG at the camera's size configured, or nothing
    bool reencoded;
};

void PrintTo(const JpegCase& c, std::ostream* os) { *os << c.name; }

class ProxyJpegTest : public MediaProxyTest, public ::testing::WithParamInterface<JpegCase> { };

// A camera's pictures go out as they came when RTP/JPEG can describe them;
// pictures with optimised Huffman tables are made baseline JPEGs of the
// same size, decided at the first picture for the rest of the session.
TEST_P(ProxyJpegTest, PicturesRtpJpegCannotCarryAreReencodedAtTheSameSize)
{
    const JpegCase& c = GetParam();
    vxtest::TempDir dir;
    ASSERT_TRUE(vxtest::ffmpeg("-f lavfi -i testsrc2=size=160x120:rate=25 -frames:v 6 -c:v mjpeg -pix_fmt yuvj420p "
        "-huffman " + std::string(c.huffman) + " -f image2 '" + dir.file("%02d.jpg") + "'"));
    std::vector<Unit> pictures;
    for (int i = 1; i <= 6; ++i) {
        char name[16];
        std::snprintf(name, sizeof(name), "%02d.jpg", i);
        const std::string bytes = vxtest::read_file(dir.file(name));
        pictures.emplace_back(bytes.begin(), bytes.end());
    }
    script_.video_codec = VIDEO_CODEC_JPEG;
    auto proxy = make_proxy(c.target ? video_target("scripted://cam/jpeg", VIDEO_CODEC_JPEG, 0, 0)
                                     : settings_for("scripted://cam/jpeg"));
    auto& cl = client();
    ASSERT_TRUE(vxtest::wait_until([&] { return proxy->connected(); }, 3s));
    Received r;
    proxy->addCallback(Received::take, &r);
    for (const Unit& p : pictures) {
        cl.listener().video(p.data(), p.size());
    }
    EXPECT_EQ(proxy->videoRecodec(), c.reencoded ? RECODEC_TRANSCODE : RECODEC_PASS);
    proxy->delCallback(Received::take, &r);
    const std::vector<Unit> out = r.of(MEDIA_KIND_VIDEO);
    ASSERT_EQ(out.size(), pictures.size());
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(rtp_jpeg_check(out[i].data(), static_cast<int>(out[i].size())).fit, RtpJpegFit::Carried) << i;
        if (!c.reencoded) {
            EXPECT_EQ(out[i], pictures[i]) << "passed through unchanged";
        }
    }
    const Decoded seen = decode_all(VIDEO_CODEC_JPEG, out);
    ASSERT_TRUE(seen.opened);
    EXPECT_EQ(seen.pictures, static_cast<int>(pictures.size()));
    EXPECT_EQ(seen.width, 160);
    EXPECT_EQ(seen.height, 120);
}

INSTANTIATE_TEST_SUITE_P(Cameras, ProxyJpegTest,
    ::testing::Values(JpegCase { "StandardTablesPassThrough", "default", true, false },
        JpegCase { "OptimisedTablesReencoded", "optimal", true, true },
        JpegCase { "OptimisedTablesWithoutTargetReencoded", "optimal", false, true }),
    [](const auto& info) { return std::string(info.param.name); });

// A frame header of another coding process than baseline (progressive,
// here) still gives the camera's size, and the pictures are re-encoded at
// it: the size of JPEG is otherwise read only from a baseline header.
TEST_F(MediaProxyTest, AProgressiveCamerasSizeIsLearntAndItIsReencoded)
{
    vxtest::TempDir dir;
    ASSERT_TRUE(vxtest::ffmpeg("-f lavfi -i testsrc2=size=160x120 -frames:v 1 -c:v mjpeg -huffman default "
                               "-pix_fmt yuvj420p -f image2 '"
        + dir.file("p.jpg") + "'"));
    const std::string bytes = vxtest::read_file(dir.file("p.jpg"));
    Unit picture(bytes.begin(), bytes.end());
    const size_t sof = bytes.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    picture[sof + 1] = 0xC2;
    script_.video_codec = VIDEO_CODEC_JPEG;
    auto proxy = make_proxy(video_target("scripted://cam/progressive", VIDEO_CODEC_JPEG, 0, 0));
    auto& cl = client();
    ASSERT_TRUE(vxtest::wait_until([&] { return proxy->connected(); }, 3s));
    cl.listener().video(picture.data(), picture.size());
    EXPECT_EQ(proxy->videoRecodec(), RECODEC_TRANSCODE);
    const ProxySettings s = proxy->settings();
    EXPECT_EQ(s.width, 160);
    EXPECT_EQ(s.height, 120);
    EXPECT_EQ(s.video_codec, VIDEO_CODEC_JPEG);
}

// ---- audio ----

TEST_F(MediaProxyTest, AacIsTranscodedToG711ALawAtTheTargetRate)
{
    const std::vector<Unit> aac = relaytest::encode_aac(44100, 2, 20);
    ASSERT_GE(aac.size(), 10u);
    // Without a video track, ready() depends on the audio decision alone.
    script_.video_codec = VIDEO_CODEC_NONE;
    script_.audio_codec = AUDIO_CODEC_AAC;
    script_.sample_rate = 44100;
    script_.channels = 2;
    ProxySettings s = settings_for("scripted://cam/aac");
    s.flags = PROXY_FLAG_TARGET;
    s.media_flags = PROXY_MEDIA_AUDIO;
    s.audio_codec = AUDIO_CODEC_G711A;
    s.sample_rate = 8000;
    s.channels = 1;
    auto proxy = make_proxy(s);
    auto& c = client();
    ASSERT_TRUE(vxtest::wait_until([&] { return proxy->connected(); }, 3s));
    Received r;
    proxy->addCallback(Received::take, &r);
    for (const Unit& u : aac) {
        c.listener().audio(u.data(), u.size());
    }
    proxy->delCallback(Received::take, &r);
    EXPECT_EQ(proxy->audioRecodec(), RECODEC_TRANSCODE);
    EXPECT_TRUE(proxy->ready());

    CAudioDecoder alaw;
    ASSERT_TRUE(alaw.init(AUDIO_CODEC_G711A, 8000, 1, 0));
    struct Level {
        long samples = 0;
        double peak = 0;
    } level;
    alaw.setCallback(
        [](AVFrame* f, void* user) {
            auto& l = *static_cast<Level*>(user);
            // The decoder's output is read as interleaved 16-bit samples. With one channel,
            // nb_samples is also the number of values.
            const auto* pcm = reinterpret_cast<const int16_t*>(f->data[0]);
            for (int i = 0; i < f->nb_samples; ++i) {
                l.peak = std::max(l.peak, std::abs(static_cast<double>(pcm[i])));
            }
            l.samples += f->nb_samples;
        },
        &level);
    const std::vector<Unit> out = r.of(MEDIA_KIND_AUDIO);
    for (const Unit& u : out) {
        alaw.decodeBuffer(u.data(), static_cast<int>(u.size()), AV_NOPTS_VALUE);
    }
    // As long as the AAC frames at 8000 Hz, less what the codecs hold back.
    const long span = static_cast<long>(aac.size()) * 1024 * 8000 / 44100;
    // For 20 AAC frames the span is 20 * 1024 * 8000 / 44100 = 3715 samples, so between 1858 and
    // 4739 are accepted. The lower bound leaves room for codec delay, and the upper one would
    // catch audio that kept its 44100 Hz rate.
    EXPECT_GT(level.samples, span / 2);
    EXPECT_LE(level.samples, span + 1024);
    // Silence of the right length would satisfy the two checks above, so the loudest sample is
    // checked too.
    EXPECT_GT(level.peak, 2000) << "the tone came through";
}

// The target flag is set but codec, rate and channels are left open. The proxy fills them in from
// the source, source and target then agree, and the bytes go out untouched.
TEST_F(MediaProxyTest, AudioAlreadyInTheTargetFormatPassesThroughUnchanged)
{
    script_.video_codec = VIDEO_CODEC_NONE;
    script_.audio_codec = AUDIO_CODEC_G711U;
    script_.sample_rate = 8000;
    script_.channels = 1;
    ProxySettings s = settings_for("scripted://cam/g711");
    s.flags = PROXY_FLAG_TARGET;
    s.media_flags = PROXY_MEDIA_AUDIO;
    auto proxy = make_proxy(s);
    auto& c = client();
    ASSERT_TRUE(vxtest::wait_until([&] { return proxy->connected(); }, 3s));
    Received r;
    proxy->addCallback(Received::take, &r);
    // The content has no meaning here, since the bytes are compared and not decoded. 320 of them
    // are 40 ms of G.711 at 8000 Hz mono.
    const Unit frame(320, 0x55);
    c.listener().audio(frame.data(), frame.size());
    proxy->delCallback(Received::take, &r);
    EXPECT_EQ(proxy->audioRecodec(), RECODEC_PASS);
    EXPECT_EQ(r.of(MEDIA_KIND_AUDIO), std::vector<Unit> { frame });
    EXPECT_EQ(proxy->settings().audio_codec, AUDIO_CODEC_G711U) << "the unset target is the source's";
}

// ---- reconnection ----

TEST_F(MediaProxyTest, FailedClientsAreReplacedAfterPausesOf2_4_8_16_16)
{
    script_.failures_on_start = 1;
    std::mutex lock;
    // The first start can happen on another thread before make_proxy has returned. The pointer is
    // null until then, and on_start records a pause of 1 instead of asking the proxy.
    std::atomic<CMediaProxy*> proxy_seen { nullptr };
    // The pause that came before each start, and when the start came.
    std::vector<std::pair<int, std::chrono::steady_clock::time_point>> starts;
    script_.on_start = [&] {
        CMediaProxy* p = proxy_seen;
        std::lock_guard<std::mutex> guard(lock);
        starts.emplace_back(p ? p->reconnectPause() : 1, std::chrono::steady_clock::now());
    };
    const auto made = std::chrono::steady_clock::now();
    auto proxy = make_proxy(settings_for("scripted://cam/flaky"));
    proxy_seen = proxy.get();
    ASSERT_TRUE(vxtest::wait_until([&] { return script_.starts >= 6; }, 5s)) << script_.starts;
    // Stops the clients before the results are read. on_start refers to locals of this test and
    // must not run once they are gone.
    proxy.reset();

    std::lock_guard<std::mutex> guard(lock);
    ASSERT_GE(starts.size(), 6u);
    std::vector<int> pauses;
    auto before = made;
    // Starts at 1 because the first start has no failure before it. The other five each follow a
    // pause that doubles up to 16.
    for (size_t i = 1; i < 6; ++i) {
        pauses.push_back(starts[i].first);
        // Just a lower bound: a busy machine may stretch a pause but nothing may shorten it. The
        // third one, 8 units, has to last at least 40 ms.
        EXPECT_GE(starts[i].second - std::max(before, starts[i - 1].second), kPauseUnit * starts[i].first) << i;
        before = starts[i].second;
    }
    EXPECT_EQ(pauses, (std::vector<int> { 2, 4, 8, 16, 16 }));
    EXPECT_EQ(script_.alive, 0);
}

TEST_F(MediaProxyTest, AStartThatFailsAtOnceIsTriedAgain)
{
    script_.failing_starts = 2;
    auto proxy = make_proxy(settings_for("scripted://unresolvable/x"));
    ASSERT_TRUE(vxtest::wait_until([&] { return proxy->connected(); }, 3s));
    EXPECT_EQ(script_.starts, 3);
    // Two failed starts double the pause from 1 to 2 and then to 4, and connecting at the third
    // start does not set it back at once.
    EXPECT_EQ(proxy->reconnectPause(), 4) << "the retries pause as reconnects do";
}

TEST_F(MediaProxyTest, ABurstOfFailuresNeverHoldsUpTheClientAndEndsInOneReplacementEach)
{
    // Each client reports 500 failures as it starts. Were they handled one by one they would cost
    // hundreds of replacements, or block the thread that reports them if it had to wait for each
    // to be dealt with.
    script_.failures_on_start = 500;
    auto proxy = std::make_unique<CMediaProxy>(settings_for("scripted://cam/burst"), ProxyOptions { 20ms });
    ASSERT_TRUE(vxtest::wait_until([&] { return script_.posted >= 500; }, 3s))
        << "the client thread got through its burst: " << script_.posted;
    ASSERT_TRUE(vxtest::wait_until([&] { return script_.starts >= 2; }, 3s));
    const auto asked = std::chrono::steady_clock::now();
    // The second client may be in the middle of its own burst now, and the proxy still has to come
    // down promptly.
    proxy.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
    // Allows for one more replacement falling between the wait above and the reset.
    EXPECT_LE(script_.starts, 3) << "a burst is one failure";
    EXPECT_EQ(script_.alive, 0);
}

TEST_F(MediaProxyTest, NothingFromAClientBeingReplacedReachesTheSubscribers)
{
    script_.video_codec = VIDEO_CODEC_JPEG;
    script_.parting_unit = Unit { 0xFF, 0xD8, 0xEE, 0xEE, 0xEE, 0xEE };
    Received r;
    {
        auto proxy = make_proxy(settings_for("scripted://cam/parting"));
        proxy->addCallback(Received::take, &r);
        auto& c = client();
        ASSERT_TRUE(vxtest::wait_until([&] { return proxy->connected(); }, 3s));
        const Unit frame { 0xFF, 0xD8, 0x01, 0x02, 0x03, 0x04 };
        c.listener().video(frame.data(), frame.size());
        c.listener().event(rtsp_relay_event(RTSP_EVT_CONNECT_FAILED));
        ASSERT_TRUE(vxtest::wait_until([&] { return script_.starts >= 2; }, 3s));
        proxy->delCallback(Received::take, &r);
    }
    const std::vector<Unit> got = r.of(MEDIA_KIND_VIDEO);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0][2], 0x01);
}

// What the pushers' status learns of the source: each client that fails
// (once, however many events it sends), whether the source refused the
// credentials, why (with the host, without the credentials), and that the
// source is back once a new client plays.
TEST_F(MediaProxyTest, TheSourcesHealthFollowsItsFailuresRefusalsAndReturn)
{
    script_.video_codec = VIDEO_CODEC_JPEG;
    struct Told {
        std::mutex lock;
        std::vector<SourceHealth> all;
        static void take(const SourceHealth& h, void* user)
        {
            auto& t = *static_cast<Told*>(user);
            std::lock_guard<std::mutex> guard(t.lock);
            t.all.push_back(h);
        }
        SourceHealth last()
        {
            std::lock_guard<std::mutex> guard(lock);
            return all.empty() ? SourceHealth {} : all.back();
        }
        size_t count()
        {
            std::lock_guard<std::mutex> guard(lock);
            return all.size();
        }
    } told;
    auto proxy = make_proxy(settings_for("scripted://viewer:s3cretpw@cam:8554/health"));
    ASSERT_TRUE(vxtest::wait_until([&] { return proxy->sourceUp(); }, 3s));
    proxy->addHealthCallback(Told::take, &told);
    ASSERT_EQ(told.count(), 1u) << "told the health at once";
    EXPECT_FALSE(told.last().lost);

    auto& first = client();
    // The events come on the thread that logged why; a refusal's words may
    // name the user.
    log_print(LL_ERROR, "%s, the camera refused the credentials of user \"viewer\"\r\n", "test");
    first.listener().event(rtsp_relay_event(RTSP_EVT_AUTH_FAILED));
    first.listener().event(rtsp_relay_event(RTSP_EVT_CONNECT_FAILED));
    first.listener().event(rtsp_relay_event(RTSP_EVT_RX_IDLE));
    SourceHealth h = told.last();
    EXPECT_TRUE(h.lost);
    EXPECT_TRUE(h.refused);
    EXPECT_EQ(h.failures, 1u) << "one client, one failure";
    EXPECT_EQ(h.failure, "source scripted://cam:8554/health refused the credentials");
    const auto lost_since = h.lost_since;

    // The replacement plays: the source is back.
    ASSERT_TRUE(vxtest::wait_until([&] { return script_.starts >= 2 && !told.last().lost; }, 3s));
    EXPECT_EQ(told.last().failures, 1u);

    // Another failure: lost anew, not refused this time, in the log's words.
    log_print(LL_ERROR, "%s, nothing from the camera for 10 s\r\n", "test");
    client().listener().event(rtsp_relay_event(RTSP_EVT_RX_IDLE));
    h = told.last();
    EXPECT_TRUE(h.lost);
    EXPECT_FALSE(h.refused);
    EXPECT_EQ(h.failures, 2u);
    EXPECT_GT(h.lost_since, lost_since);
    EXPECT_EQ(h.failure, "source scripted://cam:8554/health failed: test, nothing from the camera for 10 s");
    proxy->delHealthCallback(Told::take, &told);
    const size_t before = told.count();
    ASSERT_TRUE(vxtest::wait_until([&] { return script_.starts >= 3; }, 3s));
    EXPECT_EQ(told.count(), before) << "not told after its removal";
    EXPECT_EQ(proxy->health().failures, 2u);
}

// The proxy reads what an event means, never which protocol sent it: a
// client with numbers of its own is followed as the built-in ones are.
TEST_F(MediaProxyTest, AnyClientsEventsAreFollowedByTheirKindWhateverTheirNumber)
{
    struct Case {
        const char* name;
        RelayEvent playing;
        uint8_t media;
        bool untimed;
        RelayEvent loss;
    };
    const Case cases[] = {
        { "connected with both", { RelayEventKind::Connected, RELAY_KNOWS_VIDEO | RELAY_KNOWS_AUDIO, 901 },
            PROXY_MEDIA_VIDEO | PROXY_MEDIA_AUDIO, false, { RelayEventKind::Closed, 0, 902 } },
        { "video learnt later", { RelayEventKind::MediaKnown, RELAY_KNOWS_VIDEO, 903 }, PROXY_MEDIA_VIDEO, false,
            { RelayEventKind::NoData, 0, 904 } },
        { "pictures stamped on arrival", { RelayEventKind::Connected, RELAY_KNOWS_VIDEO | RELAY_KNOWS_UNTIMED, 905 },
            PROXY_MEDIA_VIDEO, true, { RelayEventKind::Failed, 0, 906 } },
    };
    script_.video_codec = VIDEO_CODEC_JPEG;
    script_.audio_codec = AUDIO_CODEC_G711U;
    script_.sample_rate = 8000;
    script_.channels = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script_.playing_event = c.playing;
        const int starts = script_.starts;
        auto proxy = make_proxy(settings_for("scripted://cam/neutral"));
        ASSERT_TRUE(vxtest::wait_until([&] { return proxy->connected(); }, 3s));
        EXPECT_EQ(proxy->sourceMedia(), c.media);
        EXPECT_EQ(proxy->sourceIsMjpeg(), c.untimed);
        EXPECT_TRUE(proxy->sourceUp());

        // Something for the log only changes nothing.
        client().listener().event({ RelayEventKind::Other, 0, 907 });
        EXPECT_TRUE(proxy->sourceUp());

        client().listener().event({ RelayEventKind::Refused, 0, 908 });
        client().listener().event(c.loss);
        EXPECT_TRUE(proxy->health().refused);
        EXPECT_EQ(proxy->health().failures, 1u);
        ASSERT_TRUE(vxtest::wait_until([&] { return script_.starts >= starts + 2; }, 3s)) << "the client is replaced";
    }
}

TEST_F(MediaProxyTest, ASubscriberRemovedWhileFramesFlowIsNotCalledAfterwards)
{
    script_.video_codec = VIDEO_CODEC_JPEG;
    script_.feed = [](ProtocolListener& l, const std::atomic<bool>& stop) {
        const Unit frame { 0xFF, 0xD8, 0x10, 0x20, 0x30, 0x40 };
        // Runs for at least half a second unless stopped, so frames are still flowing when the
        // subscriber leaves after about ten calls.
        for (int i = 0; i < 5000 && !stop; ++i) {
            l.video(frame.data(), frame.size());
            std::this_thread::sleep_for(100us);
        }
    };
    auto proxy = make_proxy(settings_for("scripted://cam/leave"));
    Received r;
    r.linger = 2ms; // the removal comes while a call is under way
    proxy->addCallback(Received::take, &r);
    ASSERT_TRUE(vxtest::wait_until([&] { return r.calls >= 10; }, 3s));
    proxy->delCallback(Received::take, &r);
    // delCallback must first let a call under way finish, otherwise the count could still rise
    // after this read. In the 50 ms that follow, a subscriber still registered would be called
    // some twenty times.
    const int after = r.calls;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(r.calls, after);
}

// ---- fmtp lines ----

struct AuxCase {
    const char* name;
    int video_codec;
    int audio_codec;
    int sample_rate;
    int channels;
    std::vector<Unit> param_units;
    Unit aac_config;
    // For MPEG-4 the parameters come ready-made from the client, and the proxy just puts the
    // payload type in front.
    std::string mp4;
    bool video; // the line asked for
    // Empty where the codec has no such line, as for JPEG and G.711.
    std::string want;
};

void PrintTo(const AuxCase& c, std::ostream* os) { *os << c.name; }

class ProxyAuxLineTest : public MediaProxyTest, public ::testing::WithParamInterface<AuxCase> { };

TEST_P(ProxyAuxLineTest, TheLineDescribesTheSourceStream)
{
    const AuxCase& a = GetParam();
    // The script is filled in before the proxy exists, because its client may start and read it as
    // soon as the proxy is made.
    script_.video_codec = a.video_codec;
    script_.audio_codec = a.audio_codec;
    script_.sample_rate = a.sample_rate;
    script_.channels = a.channels;
    script_.param_units = a.param_units;
    script_.aac_config = a.aac_config;
    script_.mp4_fmtp = a.mp4;
    script_.pushes_param_sets = false;
    auto proxy = make_proxy(settings_for("scripted://cam/aux"));
    ASSERT_TRUE(vxtest::wait_until([&] { return proxy->connected(); }, 3s));
    EXPECT_EQ(a.video ? proxy->getVideoAuxSDPLine(96) : proxy->getAudioAuxSDPLine(97), a.want);
}

const Unit kStart { 0, 0, 0, 1 };
// Puts a start code before the unit, the form the client supplies. The expected lines hold the
// units without it: "Z0LAHtk=" decodes to 67 42 C0 1E D9.
Unit with_start(std::initializer_list<uint8_t> body)
{
    Unit u = kStart;
    u.insert(u.end(), body);
    return u;
}

// The expected values follow from the units. H.264's 42C01E is the three bytes after the SPS
// header. In the H.265 VPS the 03 bytes after 00 00 are emulation prevention: they are skipped
// when the level, 0x5D = 93, is located, but kept in the base64 text. AAC without a configuration
// gets one built from the source format: object type 2, rate index 4 and two channels pack into
// 0x1210.
INSTANTIATE_TEST_SUITE_P(Codecs, ProxyAuxLineTest,
    ::testing::Values(
        AuxCase { "H264", VIDEO_CODEC_H264, 0, 0, 0,
            { with_start({ 0x67, 0x42, 0xC0, 0x1E, 0xD9 }), with_start({ 0x68, 0xCE, 0x3C, 0x80 }) }, {}, "", true,
            "a=fmtp:96 packetization-mode=1;profile-level-id=42C01E;sprop-parameter-sets=Z0LAHtk=,aM48gA==" },
        AuxCase { "H265", VIDEO_CODEC_H265, 0, 0, 0,
            { with_start({ 0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00, 0x00,
                  0x03, 0x00, 0x00, 0x03, 0x00, 0x5D, 0x95, 0x98, 0x09 }),
                with_start({ 0x42, 0x01, 0x01, 0x01, 0x60 }), with_start({ 0x44, 0x01, 0xC1, 0x72 }) },
            {}, "", true,
            "a=fmtp:96 profile-space=0;profile-id=1;tier-flag=0;level-id=93;interop-constraints=900000000000;"
            "sprop-vps=QAEMAf//AWAAAAMAkAAAAwAAAwBdlZgJ;sprop-sps=QgEBAWA=;sprop-pps=RAHBcg==" },
        AuxCase { "Mpeg4", VIDEO_CODEC_MP4, 0, 0, 0, {}, {}, "profile-level-id=1;config=000001B001", true,
            "a=fmtp:96 profile-level-id=1;config=000001B001" },
        AuxCase { "Jpeg", VIDEO_CODEC_JPEG, 0, 0, 0, {}, {}, "", true, "" },
        AuxCase { "AacWithoutConfig", VIDEO_CODEC_NONE, AUDIO_CODEC_AAC, 44100, 2, {}, {}, "", false,
            "a=fmtp:97 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
            "indexdeltalength=3;config=1210" },
        AuxCase { "AacWithConfig", VIDEO_CODEC_NONE, AUDIO_CODEC_AAC, 16000, 1, {}, { 0x14, 0x08 }, "", false,
            "a=fmtp:97 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
            "indexdeltalength=3;config=1408" },
        AuxCase { "G711", VIDEO_CODEC_NONE, AUDIO_CODEC_G711A, 8000, 1, {}, {}, "", false, "" }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

// SRT sources relayed by the real daemon: ffmpeg listens for SRT callers
// and sends an MPEG transport stream of a looping clip; what the daemon
// sends on as RTP is rebuilt and compared with the clip, decoded and
// listened to.

#include "rtp/rtp_depack.h"
#include "support/outages.h"
#include "support/audio_checks.h"
#include "support/daemon_fixture.h"
#include "support/media_tools.h"
#include "support/relay_frames.h"
#include "support/test_util.h"
#include "support/video_wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using vxtest::RtpPacket;
namespace vw = vxtest::video_wire;

namespace {

constexpr double kToneHz = 440;
constexpr const char* kPassphrase = "Secret-Passphrase-42";
constexpr const char* kWrongPassphrase = "Other-Passphrase-17";

using Frames = std::vector<std::vector<uint8_t>>;

// A slice by its content.
uint64_t fnv(const std::vector<uint8_t>& bytes) { return vxtest::frame_id(bytes.data(), bytes.size()).first; }

// The clips, made once: 320x240 at 25 pictures a second with a key picture
// every second, and a 440 Hz tone in mono AAC.
struct Clips {
    Clips()
    {
        const std::string av = "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 "
                               "-t 4 -pix_fmt yuv420p -c:a aac -b:a 64k ";
        ok = vxtest::ffmpeg(av + "-c:v libx264 -preset veryfast -g 25 -keyint_min 25 -sc_threshold 0 -f mpegts " + h264)
            && vxtest::ffmpeg(av
                + "-c:v libx265 -preset veryfast -x265-params keyint=25:min-keyint=25:scenecut=0:log-level=error "
                  "-f mpegts "
                + h265)
            && vxtest::ffmpeg("-f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi -i "
                              "sine=frequency=440:sample_rate=44100 -t 4 -pix_fmt yuv420p -c:v libx264 -preset "
                              "veryfast -g 25 -keyint_min 25 -sc_threshold 0 -c:a aac -b:a 64k -f mpegts "
                + hd);
        // The same stream entered 0.4 s into its first second, ahead of the
        // second key picture: what a listener sends a caller that joins then.
        ok = ok
            && vxtest::ffmpeg("-i " + h264 + " -ss 0.4 -c copy -copyinkf -avoid_negative_ts disabled -f mpegts " + mid,
                60s);
    }
    vxtest::TempDir dir;
    const std::string h264 = dir.file("h264aac.ts");
    const std::string h265 = dir.file("h265aac.ts");
    const std::string hd = dir.file("hd.ts");
    const std::string mid = dir.file("mid.ts");
    bool ok = false;
};

const Clips& clips()
{
    static const Clips c;
    return c;
}

// ffmpeg as an SRT listener on a port, sending `clip` in a loop in real
// time to each caller in turn; `query` carries more listener options,
// `output` more output options (such as the streams it maps).
class SrtListener {
public:
    SrtListener(const std::string& clip, int port, const std::string& query = "", const std::string& input = "",
        const std::string& output = "")
    {
        const std::string cmd = "trap 'kill $! 2>/dev/null; exit 0' TERM; while :; do ffmpeg -nostdin -v error " + input
            + " -stream_loop -1 -re -i '" + clip + "' " + output + " -c copy -copyinkf -f mpegts 'srt://127.0.0.1:"
            + std::to_string(port) + "?mode=listener" + query + "' & wait $!; sleep 0.2; done";
        vxtest::Child::Options opts;
        opts.stderr_path = dir_.file("err");
        child_ = std::make_unique<vxtest::Child>(std::vector<std::string> { "sh", "-c", cmd }, opts);
        ready_ = vxtest::wait_until([port] { return vxtest::udp_port_in_use(port); }, 10s);
    }
    // SIGTERM, so that the shell's trap ends ffmpeg too.
    ~SrtListener() { child_->stop(); }
    SrtListener(const SrtListener&) = delete;
    SrtListener& operator=(const SrtListener&) = delete;
    bool ready() const { return ready_; }
    std::string log() const { return vxtest::read_file(dir_.file("err")); }

private:
    vxtest::TempDir dir_;
    std::unique_ptr<vxtest::Child> child_;
    bool ready_ = false;
};

std::string xml_escaped(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        out += c == '&' ? std::string("&amp;") : std::string(1, c);
    }
    return out;
}

std::string relay_config(const std::string& src, const std::string& video, const std::string& audio, int vport,
    int aport)
{
    return "<config><log_enable>1</log_enable><log_level>1</log_level><reconn_interval>1</reconn_interval>"
           "<pusher><src>"
        + xml_escaped(src) + "</src><transfer><mode>UDP</mode><ip>127.0.0.1</ip><vport>" + std::to_string(vport)
        + "</vport><aport>" + std::to_string(aport) + "</aport></transfer>" + video + audio + "</pusher></config>";
}

std::string srt_url(int port, const std::string& query = "")
{
    return "srt://127.0.0.1:" + std::to_string(port) + (query.empty() ? "" : "?" + query);
}

// The slices of a clip's video in decoding order, by content, as ffmpeg's
// own demuxer gives them.
std::vector<uint64_t> clip_slices(const std::string& clip, bool h265, const std::string& dir)
{
    const std::string es = dir + (h265 ? "/clip.hevc" : "/clip.h264");
    EXPECT_TRUE(vxtest::ffmpeg("-i " + clip + " -map 0:v -c copy -f " + (h265 ? "hevc " : "h264 ") + es));
    const std::string text = vxtest::read_file(es);
    std::vector<uint64_t> out;
    for (const auto& unit : vw::annexb_units(std::vector<uint8_t>(text.begin(), text.end()))) {
        if (vw::is_vcl(vw::nal_type(unit, h265), h265)) {
            out.push_back(fnv(unit));
        }
    }
    return out;
}

// Every slice relayed is one of the clip's, each the one after the slice
// before it (the clip loops; ffmpeg's looping input leaves out the first
// picture of every pass after the first, as an ffmpeg caller sees too),
// and every key picture has its parameter sets right ahead of it.
void expect_clip_passed_through(const Frames& frames, const std::vector<uint64_t>& clip, bool h265)
{
    ASSERT_FALSE(clip.empty());
    std::map<uint64_t, std::vector<size_t>> where;
    for (size_t i = 0; i < clip.size(); ++i) {
        where[clip[i]].push_back(i);
    }
    std::vector<size_t> last;
    int slices = 0;
    int keys = 0;
    int out_of_order = 0;
    std::vector<bool> have(3, false); // VPS, SPS, PPS
    for (const auto& frame : frames) {
        for (const auto& unit : vw::annexb_units(frame)) {
            const int t = vw::nal_type(unit, h265);
            const int set = h265 ? t - 32 : t - 6;
            if (set >= (h265 ? 0 : 1) && set <= 2) {
                have[static_cast<size_t>(set)] = true;
                continue;
            }
            if (!vw::is_vcl(t, h265)) {
                continue;
            }
            if (vw::is_key(t, h265)) {
                EXPECT_TRUE(have[1] && have[2] && (!h265 || have[0]))
                    << "key picture " << keys << " without its parameter sets";
                ++keys;
            } else {
                std::fill(have.begin(), have.end(), false);
            }
            const auto found = where.find(fnv(unit));
            if (found == where.end()) {
                ADD_FAILURE() << "slice " << slices << " (" << unit.size() << " bytes) is none of the clip's";
                return;
            }
            if (!last.empty()) {
                const bool follows = std::any_of(found->second.begin(), found->second.end(), [&](size_t at) {
                    return std::any_of(last.begin(), last.end(),
                        [&](size_t before) { return at == (before + 1) % clip.size() || (at == 1 && before + 1 == clip.size()); });
                });
                if (!follows && out_of_order++ < 5) {
                    ADD_FAILURE() << "slice " << slices << " (clip slice " << found->second.front() << ") follows clip slice "
                                  << last.front() << " of " << clip.size();
                }
            }
            last = found->second;
            ++slices;
        }
    }
    EXPECT_GT(slices, 50);
    EXPECT_GE(keys, 2);
    EXPECT_EQ(out_of_order, 0) << "of " << slices << " slices";
}

// The relayed AAC, given ADTS headers again and decoded by ffmpeg.
std::optional<vxtest::Pcm> decode_aac(const std::vector<RtpPacket>& packets, const std::string& dir)
{
    vxtest::Rebuilt units;
    AacDepacketizer d;
    aac_depacketizer_init(&d, vxtest::Rebuilt::take, &units);
    // AAC-hbr, as the daemon describes it.
    d.sizeLength = 13;
    d.indexLength = 3;
    d.indexDeltaLength = 3;
    for (const RtpPacket& p : packets) {
        aac_data_rx(&d, p.bytes.data(), static_cast<int>(p.bytes.size()));
    }
    aac_depacketizer_release(&d);
    std::ofstream out(dir + "/relayed.aac", std::ios::binary);
    for (const auto& au : units.frames) {
        const size_t len = au.size() + 7;
        // AAC LC, 44100 Hz (index 4), one channel.
        const uint8_t header[7] = { 0xFF, 0xF1, 0x50, static_cast<uint8_t>(0x40 | (len >> 11)),
            static_cast<uint8_t>(len >> 3), static_cast<uint8_t>((len & 7) << 5 | 0x1F), 0xFC };
        out.write(reinterpret_cast<const char*>(header), sizeof header);
        out.write(reinterpret_cast<const char*>(au.data()), static_cast<std::streamsize>(au.size()));
    }
    out.close();
    if (!vxtest::ffmpeg("-i " + dir + "/relayed.aac -c:a pcm_s16le " + dir + "/relayed.wav")) {
        ADD_FAILURE() << units.frames.size() << " AAC frames rebuilt of " << packets.size() << " packets, pt "
                      << (packets.empty() ? -1 : packets.front().pt());
        return std::nullopt;
    }
    return vxtest::read_wav(dir + "/relayed.wav");
}

class RelaySrtTest : public vxtest::DaemonFixture {
protected:
    void SetUp() override
    {
        vxtest::DaemonFixture::SetUp();
        ASSERT_TRUE(clips().ok);
    }
    const int vport = vxtest::free_port(true);
    const int aport = vxtest::free_port(true);
    const int sport = vxtest::free_port(true);
};

struct PassCase {
    const char* name;
    bool h265;
    const char* listener; // more listener options
    const char* caller;   // the source URL's query
    friend void PrintTo(const PassCase& c, std::ostream* os) { *os << c.name; }
};

class RelaySrtPassTest : public RelaySrtTest, public ::testing::WithParamInterface<PassCase> { };

// The clip's slices arrive byte for byte and in order, with parameter sets
// ahead of every key picture, and the tone with them; a passphrase never
// shows.
TEST_P(RelaySrtPassTest, TheClipArrivesByteForByteWithItsTone)
{
    const PassCase& c = GetParam();
    const std::string& clip = c.h265 ? clips().h265 : clips().h264;
    SrtListener listener(clip, sport, c.listener);
    ASSERT_TRUE(listener.ready()) << listener.log();
    vxtest::UdpCapture video(vport);
    vxtest::UdpCapture audio(aport);
    const std::string codec = c.h265 ? "H265" : "H264";
    auto daemon = start(relay_config(srt_url(sport, c.caller), "<video><codec>" + codec + "</codec></video>",
        "<audio><codec>AAC</codec></audio>", vport, aport));
    ASSERT_TRUE(vxtest::wait_until([&] { return video.count() > 400 && audio.count() > 150; }, 25s))
        << video.count() << " " << audio.count() << "\n" << log() << listener.log();
    daemon.reset();

    const std::string format = c.h265 ? "hevc" : "h264";
    const Frames frames = vxtest::rebuild_video(format, video.packets(), 96).frames;
    expect_clip_passed_through(frames, clip_slices(clip, c.h265, dir.path()), c.h265);
    vxtest::expect_pictures(dir.file("relayed." + format), frames, format, 320, 240, 50);

    vxtest::expect_tone(decode_aac(audio.packets(), dir.path()), kToneHz);
    for (const std::string& text : { log(), out() }) {
        EXPECT_EQ(text.find(kPassphrase), std::string::npos) << text;
    }
}

const std::string kListenerSecret = std::string("&passphrase=") + kPassphrase;
const std::string kAes128 = kListenerSecret + "&pbkeylen=16";
const std::string kAes256 = kListenerSecret + "&pbkeylen=32";
const std::string kCaller128 = std::string("passphrase=") + kPassphrase + "&pbkeylen=16";
const std::string kCaller256 = std::string("passphrase=") + kPassphrase + "&pbkeylen=32";

INSTANTIATE_TEST_SUITE_P(Sources, RelaySrtPassTest,
    ::testing::Values(PassCase { "H264", false, "", "" }, PassCase { "H265", true, "", "" },
        PassCase { "H264Aes128", false, kAes128.c_str(), kCaller128.c_str() },
        PassCase { "H265Aes256", true, kAes256.c_str(), kCaller256.c_str() }),
    [](const auto& info) { return std::string(info.param.name); });

// A wrong passphrase: nothing is relayed, each attempt says why, and
// neither passphrase shows anywhere.
TEST_F(RelaySrtTest, AWrongPassphraseIsRefusedClearlyAndNeverShown)
{
    SrtListener listener(clips().h264, sport, kAes128);
    ASSERT_TRUE(listener.ready()) << listener.log();
    vxtest::UdpCapture video(vport);
    vxtest::UdpCapture audio(aport);
    auto daemon = start(relay_config(srt_url(sport, std::string("passphrase=") + kWrongPassphrase + "&pbkeylen=16"),
        "<video><codec>H264</codec></video>", "<audio><codec>AAC</codec></audio>", vport, aport));
    // Attempts at about 0, 2 and 6 s.
    std::this_thread::sleep_for(10s);
    daemon.reset();
    EXPECT_EQ(video.count(), 0u);
    EXPECT_EQ(audio.count(), 0u);
    const std::string text = log();
    EXPECT_GE(vxtest::count_of(text, "srt_connect, refused: wrong passphrase"), 2) << text;
    for (const std::string& t : { text, out() }) {
        for (const char* secret : { kPassphrase, kWrongPassphrase }) {
            EXPECT_EQ(t.find(secret), std::string::npos) << secret << " shown in:\n" << t;
        }
    }
}

// The listener was sending for a while when the daemon calls: what the
// daemon sends starts at a key picture with its parameter sets.
TEST_F(RelaySrtTest, ACallerJoiningMidStreamStartsAtAKeyPicture)
{
    SrtListener listener(clips().mid, sport);
    ASSERT_TRUE(listener.ready()) << listener.log();
    vxtest::UdpCapture video(vport);
    auto daemon = start(relay_config(srt_url(sport), "<video><codec>H264</codec></video>", "", vport, aport));
    ASSERT_TRUE(vxtest::wait_until([&] { return video.count() > 100; }, 25s)) << log() << listener.log();
    daemon.reset();
    const Frames frames = vxtest::rebuild_video("h264", video.packets(), 96).frames;
    std::vector<int> types;
    for (const auto& frame : frames) {
        for (const auto& unit : vw::annexb_units(frame)) {
            types.push_back(vw::nal_type(unit, false));
        }
    }
    const auto first_slice = std::find_if(types.begin(), types.end(), [](int t) { return vw::is_vcl(t, false); });
    ASSERT_NE(first_slice, types.end());
    std::string seen;
    for (size_t i = 0; i < std::min<size_t>(types.size(), 12); ++i) {
        seen += " " + std::to_string(types[i]);
    }
    EXPECT_EQ(*first_slice, 5) << "the first picture sent is not a key picture; units:" << seen;
    EXPECT_NE(std::find(types.begin(), first_slice, 7), first_slice) << "no SPS ahead of the first picture";
    EXPECT_NE(std::find(types.begin(), first_slice, 8), first_slice) << "no PPS ahead of the first picture";
    vxtest::write_frames(dir.file("relayed.h264"), frames);
    const auto probe = vw::probe_pictures(dir.file("relayed.h264"), "h264", 320, 240);
    // Later passes of the clip start with pictures that refer to ones never
    // sent, so only the number of pictures is checked here.
    EXPECT_GT(probe.frames, 20);
}

// The listener stopped and started again five times: the output resumes
// each time, after the proxy's growing pause.
TEST_F(RelaySrtTest, TheOutputResumesAfterEachRestartOfTheListener)
{
    auto listener = std::make_unique<SrtListener>(clips().h264, sport);
    ASSERT_TRUE(listener->ready()) << listener->log();
    vxtest::UdpCapture video(vport);
    auto daemon = start(relay_config(srt_url(sport), "<video><codec>H264</codec></video>", "", vport, aport));
    ASSERT_TRUE(vxtest::wait_until([&] { return video.count() > 100; }, 20s)) << log();

    const std::vector<double> pauses = { 2, 4, 8, 16, 16 };
    for (size_t i = 0; i < pauses.size(); ++i) {
        listener.reset();
        listener = std::make_unique<SrtListener>(clips().h264, sport);
        ASSERT_TRUE(listener->ready()) << "restart " << i << "\n" << listener->log();
        const size_t before = video.count();
        ASSERT_TRUE(vxtest::wait_until([&] { return video.count() > before + 200; }, 30s))
            << "restart " << i << "\n" << log();
    }
    daemon.reset();

    const auto parts = vxtest::split_at_gaps(video.packets(), 1000ms);
    std::string gaps;
    const auto all = video.packets();
    for (size_t i = 1; i < all.size(); ++i) {
        const double g = std::chrono::duration<double>(all[i].at - all[i - 1].at).count();
        if (g > 0.3) {
            gaps += " " + std::to_string(g);
        }
    }
    ASSERT_EQ(parts.size(), pauses.size() + 1) << "gaps over 0.3 s:" << gaps << "\n" << log();
    for (size_t i = 1; i < parts.size(); ++i) {
        EXPECT_GT(vxtest::rebuild_video("h264", parts[i], 96).frames.size(), 20u) << "after restart " << i;
    }
    // SRT's handshake adds to each gap.
    vxtest::expect_reconnect_gaps(vxtest::gaps_between(parts), pauses, 8.0);
}

// A stream id with control characters, and credentials and a passphrase in
// the URL: the log shows the id cleaned, and neither secret.
TEST_F(RelaySrtTest, TheStreamIdIsLoggedCleanedAndNoSecretIsShown)
{
    SrtListener listener(clips().h264, sport);
    ASSERT_TRUE(listener.ready()) << listener.log();
    const std::string tail(100, 'x');
    const std::string url = "srt://user:UrlSecret99@127.0.0.1:" + std::to_string(sport) + "?streamid=live%01cam%1B%0A"
        + tail + "&passphrase=" + kPassphrase;
    auto daemon = start(relay_config(url, "<video><codec>H264</codec></video>", "", vport, aport));
    ASSERT_TRUE(vxtest::wait_until([&] { return log().find("srt_start") != std::string::npos; }, 10s)) << log();
    daemon.reset();
    const std::string text = log();
    const size_t at = text.find("streamid=", text.find("srt_start"));
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.substr(at + 9, text.find_first_of("\r\n", at) - at - 9), "livecam" + tail);
    for (const char ch : text) {
        const auto u = static_cast<unsigned char>(ch);
        EXPECT_TRUE(u >= 0x20 || ch == '\r' || ch == '\n' || ch == '\t') << "control character " << int(u);
    }
    for (const std::string& t : { text, out() }) {
        EXPECT_EQ(t.find("UrlSecret99"), std::string::npos) << t;
        EXPECT_EQ(t.find(kPassphrase), std::string::npos) << t;
    }
}

struct TranscodeCase {
    const char* name;
    const char* video;  // the pusher's video element, or ""
    const char* audio;  // the pusher's audio element, or ""
    const char* format; // the video as rebuilt; "" for audio
    int pt;
    friend void PrintTo(const TranscodeCase& c, std::ostream* os) { *os << c.name; }
};

class RelaySrtTranscodeTest : public RelaySrtTest, public ::testing::WithParamInterface<TranscodeCase> { };

// A 1280x720 H.264 + AAC source transcoded: the pictures decode at the
// configured size, and the tone survives in G.711 µ-law.
TEST_P(RelaySrtTranscodeTest, WhatArrivesDecodesAtTheConfiguredSize)
{
    const TranscodeCase& c = GetParam();
    SrtListener listener(clips().hd, sport);
    ASSERT_TRUE(listener.ready()) << listener.log();
    vxtest::UdpCapture video(vport);
    vxtest::UdpCapture audio(aport);
    auto daemon = start(relay_config(srt_url(sport), c.video, c.audio, vport, aport));
    vxtest::UdpCapture& checked = *c.format ? video : audio;
    const size_t enough = *c.format ? 200 : 150;
    ASSERT_TRUE(vxtest::wait_until([&] { return checked.count() > enough; }, 30s))
        << checked.count() << "\n" << log();
    daemon.reset();
    const std::vector<RtpPacket> packets = checked.packets();
    ASSERT_EQ(packets.front().pt(), c.pt);
    if (!*c.format) {
        vxtest::expect_tone(vxtest::ulaw_pcm(packets), kToneHz);
        return;
    }
    const Frames frames = vxtest::rebuild_video(c.format, packets, c.pt).frames;
    ASSERT_GT(frames.size(), 20u);
    vxtest::expect_pictures(dir.file(std::string("relayed.") + c.format), frames, c.format, 640, 360, 20);
}

INSTANTIATE_TEST_SUITE_P(Codecs, RelaySrtTranscodeTest,
    ::testing::Values(TranscodeCase { "H264ToSmallerH264",
                          "<video><codec>H264</codec><width>640</width><height>360</height></video>", "", "h264", 96 },
        TranscodeCase { "H264ToJpeg", "<video><codec>JPEG</codec><width>640</width><height>360</height></video>", "",
            "mjpeg", 26 },
        TranscodeCase { "AacToPcmu", "", "<audio><codec>G711U</codec></audio>", "", 0 }),
    [](const auto& info) { return std::string(info.param.name); });

// A program with many audio tracks, each with its language, has a PMT too
// long for one transport packet (194 bytes for sixteen tracks): the source
// still becomes streaming, and its video and first track arrive.
TEST_F(RelaySrtTest, AProgramWhosePmtSpansPacketsIsPlayed)
{
    std::string maps;
    for (int i = 0; i < 16; ++i) {
        maps += " -map 1:a -metadata:s:a:" + std::to_string(i) + " language=eng";
    }
    const std::string clip = dir.file("many_tracks.ts");
    ASSERT_TRUE(vxtest::ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i "
                               "sine=frequency=440:sample_rate=44100 -t 4 -map 0:v"
        + maps + " -pix_fmt yuv420p -c:v libx264 -preset veryfast -g 25 -keyint_min 25 -sc_threshold 0 -c:a aac "
                 "-b:a 32k -f mpegts "
        + clip));
    // All of its streams: ffmpeg would send one video and one audio alone.
    SrtListener listener(clip, sport, "", "", "-map 0");
    ASSERT_TRUE(listener.ready()) << listener.log();
    vxtest::UdpCapture video(vport);
    vxtest::UdpCapture audio(aport);
    const int status_port = vxtest::free_port();
    std::string config = relay_config(srt_url(sport), "<video><codec>H264</codec></video>",
        "<audio><codec>AAC</codec></audio>", vport, aport);
    config.insert(config.find("<pusher>"),
        "<status><enable>1</enable><port>" + std::to_string(status_port) + "</port></status>");
    auto daemon = start(config);
    const auto state = [&] {
        return vxtest::run({ "python3", "-c",
                               "import json, urllib.request; print(json.load(urllib.request.urlopen("
                               "'http://127.0.0.1:"
                                   + std::to_string(status_port) + "/status', timeout=3))['pushers'][0]['state'])" },
            5s)
            .out;
    };
    ASSERT_TRUE(vxtest::wait_until([&] { return state().starts_with("streaming"); }, 25s)) << state() << log();
    ASSERT_TRUE(vxtest::wait_until([&] { return video.count() > 300 && audio.count() > 100; }, 25s))
        << video.count() << " " << audio.count() << "\n" << log() << listener.log();
    daemon.reset();
    EXPECT_EQ(log().find("bad section length"), std::string::npos) << log();
    const Frames frames = vxtest::rebuild_video("h264", video.packets(), 96).frames;
    vxtest::expect_pictures(dir.file("relayed.h264"), frames, "h264", 320, 240, 50);
    vxtest::expect_tone(decode_aac(audio.packets(), dir.path()), kToneHz);
}

} // namespace

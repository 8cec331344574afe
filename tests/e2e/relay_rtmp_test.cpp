// RTMP sources relayed by the real daemon: ffmpeg publishes a looped H.264 +
// AAC clip to nginx's RTMP module, the daemon plays it from there as a relay
// source, and what leaves as RTP is rebuilt, decoded and compared with what
// an independent player gets from the same server, recorded by an RTSP
// server, or transcoded.

#include "support/audio_checks.h"
#include "support/daemon_fixture.h"
#include "support/ffmpeg_recorder.h"
#include "support/media_tools.h"
#include "support/outages.h"
#include "support/relay_frames.h"
#include "support/rtmp_peers.h"
#include "support/test_util.h"
#include "support/tunnel_peers.h"
#include "support/video_wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using vxtest::RtpPacket;

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr double kToneHz = 440;
constexpr const char* kUnverified = "the server certificate is not verified. url=";

using RtmpServer = vxtest::NginxRtmp;
using Frames = std::vector<std::vector<uint8_t>>;
using vxtest::joined;

// The frames of the H.264 stream sent with payload type 96.
Frames h264_frames(const std::vector<RtpPacket>& packets) { return vxtest::rebuild_h264(packets).frames; }

// The slices of an Annex-B stream, each by its content.
std::vector<vxtest::FrameId> slice_ids(const std::vector<uint8_t>& stream)
{
    std::vector<vxtest::FrameId> ids;
    for (const auto& unit : vxtest::video_wire::annexb_units(stream)) {
        const int t = vxtest::video_wire::nal_type(unit, false);
        if (t == 1 || t == 5) {
            ids.push_back(vxtest::frame_id(unit.data(), unit.size()));
        }
    }
    return ids;
}

// The codec configuration of a file's first stream of `kind` ("a", "v"), in
// hex as ffprobe dumps it; empty when it has none.
std::string extradata_hex(const std::string& path, const std::string& kind)
{
    const std::string dump = vxtest::shell("ffprobe -v error -select_streams " + kind
        + ":0 -show_entries stream=extradata -show_data -of default=nw=1 '" + path + "'");
    std::string hex;
    std::istringstream lines(dump);
    for (std::string line; std::getline(lines, line);) {
        // "00000000: 0a10 56e5 00      ..V.."
        if (line.size() > 10 && line[8] == ':') {
            for (const char ch : line.substr(10, 40)) {
                if (std::isxdigit(static_cast<unsigned char>(ch)) != 0) {
                    hex += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                }
            }
        }
    }
    return hex;
}

class RelayRtmpTest : public vxtest::DaemonFixture {
protected:
    void SetUp() override
    {
        vxtest::DaemonFixture::SetUp();
        ASSERT_TRUE(make_clip("clip.mp4", "320x240"));
        server_ = std::make_unique<RtmpServer>(dir.path());
        ASSERT_TRUE(server_->ready()) << vxtest::read_file(dir.file("error.log"));
    }

    void TearDown() override
    {
        publisher_.reset();
        server_.reset();
    }

    // A certificate refused at every attempt: one line naming the host and
    // `why` at each of the first three (at 0, 2 and 6 s; the next one not
    // before 14 s), no connection through the terminator, no video.
    void expect_three_refusals(const std::string& refused, const std::string& why, const std::string& url,
        vxtest::PeerScript& tls, vxtest::UdpCapture& video)
    {
        ASSERT_TRUE(vxtest::wait_until([&] { return vxtest::count_of(log(), refused) >= 3; }, 30s)) << log() << tls.log();
        std::this_thread::sleep_for(2s);
        EXPECT_EQ(vxtest::count_of(log(), refused + why), 3) << log();
        EXPECT_EQ(vxtest::count_of(log(), "RTMP_Connect failed. url=" + url), 3) << log();
        EXPECT_EQ(tls.count("ACCEPT"), 0) << tls.log();
        EXPECT_EQ(video.count(), 0u);
    }

    // A short looped clip: a key picture every second, a 440 Hz tone in
    // stereo AAC Main, whose configuration (0A 10 56 E5 00) is not the one a
    // receiver would make up from the rate and channels.
    bool make_clip(const std::string& name, const std::string& size)
    {
        return vxtest::run({ "ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                               "testsrc2=size=" + size + ":rate=25", "-f", "lavfi", "-i",
                               "sine=frequency=440:sample_rate=44100", "-t", "4", "-c:v", "libx264", "-preset",
                               "veryfast", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-profile:a", "aac_main",
                               "-ac", "2", dir.file(name) },
                   60s)
                   .status
            == 0;
    }

    // `audio`: how the publisher sends the clip's sound.
    void publish(const std::vector<std::string>& audio = { "-c:a", "copy" }, const std::string& clip = "clip.mp4")
    {
        std::vector<std::string> argv { "ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i",
            dir.file(clip), "-c:v", "copy" };
        argv.insert(argv.end(), audio.begin(), audio.end());
        argv.insert(argv.end(), { "-f", "flv", server_->url("cam") });
        publisher_ = std::make_unique<vxtest::Child>(
            argv, vxtest::Child::Options { dir.path(), "", dir.file("publisher.err"), {}, "" });
    }

    // The publisher and the server go away; the server comes back on its
    // port (the publisher is for the test to start again).
    void restart_server()
    {
        publisher_.reset();
        const int port = server_->port();
        server_.reset();
        std::this_thread::sleep_for(500ms);
        server_ = std::make_unique<RtmpServer>(dir.path(), port);
        ASSERT_TRUE(server_->ready());
    }

    std::string udp() const
    {
        return "<transfer><mode>UDP</mode><ip>127.0.0.1</ip><vport>" + std::to_string(vport) + "</vport><aport>"
            + std::to_string(aport) + "</aport></transfer>";
    }

    // A pusher of the stream `cam` (or `src`) to `transfer` (UDP to the
    // capture ports by default): H.264 and `audio_codec`, or the media
    // elements `media` when given.
    std::string config(const std::string& audio_codec = "AAC", const std::string& src = "",
        const std::string& transfer = "", const std::string& media = "") const
    {
        return "<config><log_enable>1</log_enable><log_level>1</log_level><reconn_interval>1</reconn_interval>"
               "<pusher><src>"
            + (src.empty() ? server_->url("cam") : src) + "</src>" + (transfer.empty() ? udp() : transfer)
            + (media.empty() ? "<video><codec>H264</codec></video><audio><codec>" + audio_codec + "</codec></audio>"
                             : media)
            + "</pusher></config>";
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

    const auto frames = h264_frames(video.packets());
    ASSERT_GT(frames.size(), 50u);
    const vxtest::KeyPictures keys = vxtest::key_pictures(frames);
    EXPECT_EQ(keys.bare, std::vector<int> {}) << "key pictures without their parameter sets";
    EXPECT_GE(keys.count, 2);

    vxtest::expect_pictures(dir.file("relayed.h264"), frames, "h264", kWidth, kHeight, 50);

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
    const std::vector<vxtest::FrameId> source = slice_ids(
        [&] {
            const std::string text = vxtest::read_file(dir.file("player.h264"));
            return std::vector<uint8_t>(text.begin(), text.end());
        }());
    const std::vector<vxtest::FrameId> target = slice_ids(joined(h264_frames(video.packets())));
    ASSERT_GT(source.size(), 50u);

    // The clip loops: the place where the most slices in a row match is where
    // the player's stream lies in the target's.
    const vxtest::FrameMatch match = vxtest::match_frames(source, target);
    EXPECT_GE(match.overlap, 50u);
    EXPECT_EQ(match.run, match.overlap) << "the target's slices differ from the player's after " << match.run
                                        << " of " << match.overlap;
}

// The publisher leaves and comes back five times: the server keeps the
// relay's connection, and the stream resumes with no pause of the proxy's.
// Then the server itself goes away and comes back, three times: each time
// the relay connects again after the proxy's growing pause.
TEST_F(RelayRtmpTest, OutputResumesAfterThePublisherOrTheServerComesBack)
{
    publish();
    vxtest::UdpCapture video(vport);
    auto daemon = start(config());
    ASSERT_TRUE(vxtest::wait_until([&] { return video.count() > 100; }, 30s)) << log();
    constexpr int kPublisherRounds = 5;
    for (int round = 0; round < kPublisherRounds; ++round) {
        publisher_->stop(3000ms);
        std::this_thread::sleep_for(1s);
        const size_t before = video.count();
        publish();
        ASSERT_TRUE(vxtest::wait_until([&] { return video.count() > before + 100; }, 30s))
            << "round " << round << ": " << video.count() - before << " packets\n" << log();
    }
    const std::vector<double> pauses = { 2, 4, 8 };
    for (size_t round = 0; round < pauses.size(); ++round) {
        ASSERT_NO_FATAL_FAILURE(restart_server());
        const size_t before = video.count();
        publish();
        ASSERT_TRUE(vxtest::wait_until([&] { return video.count() > before + 100; }, 40s))
            << "server round " << round << ": " << video.count() - before << " packets\n" << log();
    }
    daemon.reset();
    // Clients replaced while their streams ended leave nothing behind.
    EXPECT_EQ(vxtest::read_file(dir.file("stdout.err")).find("Sanitizer"), std::string::npos)
        << vxtest::read_file(dir.file("stdout.err"));

    const auto parts = vxtest::split_at_gaps(video.packets(), 800ms);
    ASSERT_EQ(parts.size(), kPublisherRounds + pauses.size() + 1) << log();
    std::string seen;
    for (size_t i = 1; i < parts.size(); ++i) {
        const double gap = std::chrono::duration<double>(parts[i].front().at - parts[i - 1].back().at).count();
        seen += " " + std::to_string(gap);
        if (i <= kPublisherRounds) {
            // The publisher's second away and its start.
            EXPECT_LT(gap, 6.0) << "gap " << i << "; gaps:" << seen;
        } else {
            const double pause = pauses[i - kPublisherRounds - 1];
            EXPECT_GE(gap, pause - 0.5) << "gap " << i << "; gaps:" << seen;
            EXPECT_LE(gap, pause + 8.0) << "gap " << i << "; gaps:" << seen;
        }
        EXPECT_GT(h264_frames(parts[i]).size(), 20u) << "after gap " << i;
    }
}

// A recording RTSP server: the ANNOUNCE carries the stream's own AAC
// configuration, the video it records decodes with its parameter sets
// ahead of the first picture, and the tone is in the sound.
TEST_F(RelayRtmpTest, ARecordingServerGetsTheStreamsConfigurationPicturesAndTone)
{
    publish();
    const int port = vxtest::free_port();
    vxtest::FfmpegRecorder rec(dir.path(), port);
    ASSERT_TRUE(vxtest::wait_until([&] { return vxtest::tcp_port_listening(port); }, 10s)) << rec.log();
    auto daemon = start(config("AAC", "",
        "<transfer><mode>RTSP</mode><rtspurl>rtsp://127.0.0.1:" + std::to_string(port) + "/live</rtspurl></transfer>"));
    ASSERT_TRUE(vxtest::wait_until([&] { return log().find("RECORD") != std::string::npos; }, 30s)) << log();
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(daemon->stop(SIGTERM), 0);
    ASSERT_TRUE(rec.wait(10s).has_value()) << rec.log();

    const std::string asc = extradata_hex(dir.file("clip.mp4"), "a");
    EXPECT_EQ(asc, "0A1056E500");
    EXPECT_EQ(extradata_hex(rec.file(), "a"), asc) << log();

    // The units as they were received, without the ones a muxer adds.
    ASSERT_TRUE(vxtest::ffmpeg("-i " + rec.file() + " -map 0:v -c copy -f h264 " + dir.file("recorded.h264")));
    const std::string text = vxtest::read_file(dir.file("recorded.h264"));
    std::vector<int> types;
    for (const auto& unit : vxtest::video_wire::annexb_units(std::vector<uint8_t>(text.begin(), text.end()))) {
        types.push_back(vxtest::video_wire::nal_type(unit, false));
    }
    const auto first_picture = std::find_if(types.begin(), types.end(), [](int t) { return t == 1 || t == 5; });
    ASSERT_NE(first_picture, types.end());
    EXPECT_EQ(*first_picture, 5);
    EXPECT_NE(std::find(types.begin(), first_picture, 7), first_picture) << "no SPS ahead of the first picture";
    EXPECT_NE(std::find(types.begin(), first_picture, 8), first_picture) << "no PPS ahead of the first picture";
    const auto probe = vxtest::video_wire::probe_pictures(dir.file("recorded.h264"), "h264", kWidth, kHeight);
    EXPECT_GT(probe.frames, 75) << probe.other_output;
    EXPECT_EQ(probe.wrong_size, 0) << probe.other_output;

    ASSERT_TRUE(vxtest::ffmpeg("-i " + rec.file() + " -map 0:a -c:a pcm_s16le " + dir.file("recorded.wav")));
    vxtest::expect_tone(vxtest::read_wav(dir.file("recorded.wav")), kToneHz);
}

// An environment variable the daemon started meanwhile inherits.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value)
        : name_(name)
    {
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() { unsetenv(name_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
};

struct RtmpsCase {
    const char* name;
    const char* tls;  // the highest TLS version the daemon may use
    const char* cert; // the terminator's certificate, from make_test_pki
    bool trusted;     // whether the test CA is trusted
    const char* why;  // why the certificate is refused; null: it is not
    friend void PrintTo(const RtmpsCase& c, std::ostream* os) { *os << c.name; }
};

class RelayRtmpsTest : public RelayRtmpTest, public ::testing::WithParamInterface<RtmpsCase> { };

// rtmps:// through a TLS terminator in front of the server. With a
// certificate the daemon trusts for the host, TLS 1.2 and 1.3 alike carry
// a stream that decodes, and again after the server comes back. Any other
// certificate is refused with a line that names it and says why, before a
// byte of RTMP goes out, and the proxy keeps trying with its growing pause.
TEST_P(RelayRtmpsTest, OnlyAVerifiedCertificateCarriesTheStream)
{
    const RtmpsCase& c = GetParam();
    ASSERT_TRUE(vxtest::make_test_pki(dir.path()));
    const auto tls = vxtest::start_tls_terminator(
        server_->port(), dir.file(std::string(c.cert) + ".pem"), dir.file(std::string(c.cert) + ".key"));
    ASSERT_TRUE(tls->ready()) << tls->log();
    const std::string url = "rtmps://127.0.0.1:" + std::to_string(tls->port()) + "/live/cam";
    publish();
    vxtest::UdpCapture video(vport);
    vxtest::write_file(dir.file("openssl.cnf"),
        std::string("openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = tls\n[tls]\n"
                    "MaxProtocol = ")
            + c.tls + "\n");
    std::unique_ptr<vxtest::Daemon> daemon;
    {
        const ScopedEnv conf("OPENSSL_CONF", dir.file("openssl.cnf"));
        const std::optional<ScopedEnv> ca
            = c.trusted ? std::optional<ScopedEnv>(std::in_place, "SSL_CERT_FILE", dir.file("ca.pem")) : std::nullopt;
        daemon = start(config("AAC", url));
    }
    const std::string refused = "rtmp_connect, SSL_connect failed! certificate of 127.0.0.1 refused: ";
    if (c.why != nullptr) {
        expect_three_refusals(refused, c.why, url, *tls, video);
        if (HasFatalFailure()) {
            return;
        }
    } else {
        ASSERT_TRUE(vxtest::wait_until([&] { return video.count() > 100; }, 30s)) << log() << tls->log();
        EXPECT_EQ(vxtest::count_of(log(), std::string("rtmp_connect, ") + c.tls + " with 127.0.0.1"), 1) << log();
        // The server goes away and comes back: the relay connects once more.
        ASSERT_NO_FATAL_FAILURE(restart_server());
        const size_t before = video.count();
        publish();
        ASSERT_TRUE(vxtest::wait_until([&] { return video.count() > before + 100; }, 30s)) << log() << tls->log();
        EXPECT_GE(tls->count("ACCEPT"), 2) << tls->log();
    }
    const auto stopping = std::chrono::steady_clock::now();
    EXPECT_EQ(daemon->stop(SIGTERM), 0) << log();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
    EXPECT_EQ(log().find(kUnverified), std::string::npos) << log();
    // Sessions and bridges of every attempt leave nothing behind.
    EXPECT_EQ(vxtest::read_file(dir.file("stdout.err")).find("Sanitizer"), std::string::npos)
        << vxtest::read_file(dir.file("stdout.err"));
    if (c.why == nullptr) {
        const auto frames = h264_frames(video.packets());
        vxtest::expect_pictures(dir.file("relayed.h264"), frames, "h264", kWidth, kHeight, 100);
    }
}

INSTANTIATE_TEST_SUITE_P(Certificates, RelayRtmpsTest,
    ::testing::Values(RtmpsCase { "Tls12", "TLSv1.2", "good", true, nullptr },
        RtmpsCase { "Tls13", "TLSv1.3", "good", true, nullptr },
        RtmpsCase { "SelfSigned", "TLSv1.3", "selfsigned", true, "self-signed certificate" },
        RtmpsCase { "CaNotTrusted", "TLSv1.3", "good", false, "unable to get local issuer certificate" },
        RtmpsCase { "OtherHost", "TLSv1.2", "wronghost", true, "IP address mismatch" }),
    [](const auto& info) { return std::string(info.param.name); });

struct TranscodeCase {
    const char* name;
    const char* media;  // the pusher's media elements
    const char* format; // the video as rebuilt; "" for audio
    int pt;
    friend void PrintTo(const TranscodeCase& c, std::ostream* os) { *os << c.name; }
};

class RelayRtmpTranscodeTest : public RelayRtmpTest, public ::testing::WithParamInterface<TranscodeCase> { };

// A 1280x720 H.264 + AAC stream transcoded: the pictures decode at the
// configured size, and the tone survives in G.711 µ-law at 8000 Hz.
TEST_P(RelayRtmpTranscodeTest, WhatArrivesDecodesAtTheConfiguredSize)
{
    const TranscodeCase& c = GetParam();
    ASSERT_TRUE(make_clip("hd.mp4", "1280x720"));
    publish({ "-c:a", "copy" }, "hd.mp4");
    vxtest::UdpCapture video(vport);
    vxtest::UdpCapture audio(aport);
    auto daemon = start(config("", "", "", c.media));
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
    const std::string path = dir.file(std::string("relayed.") + c.format);
    vxtest::expect_pictures(path, frames, c.format, 640, 360, 20);
}

INSTANTIATE_TEST_SUITE_P(Codecs, RelayRtmpTranscodeTest,
    ::testing::Values(TranscodeCase { "H264ToSmallerH264",
                          "<video><codec>H264</codec><width>640</width><height>360</height></video>", "h264", 96 },
        TranscodeCase { "H264ToJpeg", "<video><codec>JPEG</codec><width>640</width><height>360</height></video>",
            "mjpeg", 26 },
        TranscodeCase { "AacToPcmu", "<audio><codec>G711U</codec></audio>", "", 0 }),
    [](const auto& info) { return std::string(info.param.name); });

// The HTTP gateway in front of the RTMP server, and for rtmpts a TLS
// terminator with `cert` (from make_test_pki) in front of the gateway.
struct TunnelPeers {
    std::unique_ptr<vxtest::PeerScript> gateway;
    std::unique_ptr<vxtest::PeerScript> tls;
    int port = 0; // where the daemon connects
};

class RelayRtmpTunnelBase : public RelayRtmpTest {
protected:
    // Null `cert`: a plain HTTP tunnel.
    TunnelPeers start_tunnel(const char* cert)
    {
        TunnelPeers peers;
        peers.gateway = std::make_unique<vxtest::PeerScript>(
            "rtmpt_gateway.py", std::vector<std::string> { "--target-port", std::to_string(server_->port()) });
        EXPECT_TRUE(peers.gateway->ready()) << peers.gateway->log();
        peers.port = peers.gateway->port();
        if (cert != nullptr) {
            EXPECT_TRUE(vxtest::make_test_pki(dir.path()));
            peers.tls = vxtest::start_tls_terminator(
                peers.gateway->port(), dir.file(std::string(cert) + ".pem"), dir.file(std::string(cert) + ".key"));
            EXPECT_TRUE(peers.tls->ready()) << peers.tls->log();
            peers.port = peers.tls->port();
        }
        return peers;
    }

    // The daemon relaying `url`, trusting the test CA when `trust_ca`.
    std::unique_ptr<vxtest::Daemon> start_relay(const std::string& url, bool trust_ca)
    {
        const std::optional<ScopedEnv> ca
            = trust_ca ? std::optional<ScopedEnv>(std::in_place, "SSL_CERT_FILE", dir.file("ca.pem")) : std::nullopt;
        return start(config("AAC", url));
    }
};

struct TunnelCase {
    const char* name;
    const char* scheme;
    bool https; // a TLS terminator in front of the gateway
    friend void PrintTo(const TunnelCase& c, std::ostream* os) { *os << c.name; }
};

class RelayRtmpTunnelTest : public RelayRtmpTunnelBase, public ::testing::WithParamInterface<TunnelCase> { };

// RTMP tunnelled over HTTP (rtmpt://) and over HTTPS (rtmpts://): an HTTP
// gateway in front of the server carries the tunnel's requests to it. The
// stream decodes, and again after the server comes back; over HTTPS the
// certificate is verified against the trusted test CA, and nothing says it
// is not.
TEST_P(RelayRtmpTunnelTest, TheTunnelledStreamDecodesAndComesBackAfterTheServer)
{
    const TunnelCase& c = GetParam();
    const TunnelPeers peers = start_tunnel(c.https ? "good" : nullptr);
    ASSERT_FALSE(HasFailure());
    const auto& gateway = peers.gateway;
    const std::string url = std::string(c.scheme) + "://127.0.0.1:" + std::to_string(peers.port) + "/live/cam";
    publish();
    vxtest::UdpCapture video(vport);
    const auto daemon = start_relay(url, c.https);
    ASSERT_TRUE(vxtest::wait_until([&] { return video.count() > 100; }, 30s)) << log() << gateway->log();

    ASSERT_NO_FATAL_FAILURE(restart_server());
    const size_t before = video.count();
    publish();
    ASSERT_TRUE(vxtest::wait_until([&] { return video.count() > before + 100; }, 30s)) << log() << gateway->log();

    const auto stopping = std::chrono::steady_clock::now();
    EXPECT_EQ(daemon->stop(SIGTERM), 0) << log();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
    EXPECT_EQ(log().find(kUnverified), std::string::npos) << log();
    EXPECT_EQ(log().find("SSL_connect failed"), std::string::npos) << log();
    EXPECT_EQ(vxtest::read_file(dir.file("stdout.err")).find("Sanitizer"), std::string::npos)
        << vxtest::read_file(dir.file("stdout.err"));
    const auto frames = h264_frames(video.packets());
    vxtest::expect_pictures(dir.file("relayed.h264"), frames, "h264", kWidth, kHeight, 100);
}

INSTANTIATE_TEST_SUITE_P(Http, RelayRtmpTunnelTest,
    ::testing::Values(TunnelCase { "Rtmpt", "rtmpt", false }, TunnelCase { "Rtmpts", "rtmpts", true }),
    [](const auto& info) { return std::string(info.param.name); });

struct TunnelRefusalCase {
    const char* name;
    const char* cert; // the terminator's certificate, from make_test_pki
    bool trusted;     // whether the test CA is trusted
    const char* why;  // why the certificate is refused
    friend void PrintTo(const TunnelRefusalCase& c, std::ostream* os) { *os << c.name; }
};

class RelayRtmpTunnelRefusalTest : public RelayRtmpTunnelBase, public ::testing::WithParamInterface<TunnelRefusalCase> { };

// rtmpts:// to a server whose certificate does not hold: each attempt is
// refused with a line that names the host and says why, before a request
// of the tunnel goes out, and tried again after the growing pause.
TEST_P(RelayRtmpTunnelRefusalTest, ARefusedCertificateOpensNoTunnel)
{
    const TunnelRefusalCase& c = GetParam();
    const TunnelPeers peers = start_tunnel(c.cert);
    ASSERT_FALSE(HasFailure());
    const auto& tls = peers.tls;
    const std::string url = "rtmpts://127.0.0.1:" + std::to_string(peers.port) + "/live/cam";
    publish();
    vxtest::UdpCapture video(vport);
    const auto daemon = start_relay(url, c.trusted);
    const std::string refused = "SSL_connect failed! certificate of 127.0.0.1 refused: ";
    expect_three_refusals(refused, c.why, url, *tls, video);
    if (HasFatalFailure()) {
        return;
    }
    const auto stopping = std::chrono::steady_clock::now();
    EXPECT_EQ(daemon->stop(SIGTERM), 0) << log();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 3s);
    EXPECT_EQ(log().find(kUnverified), std::string::npos) << log();
    EXPECT_EQ(vxtest::read_file(dir.file("stdout.err")).find("Sanitizer"), std::string::npos)
        << vxtest::read_file(dir.file("stdout.err"));
}

INSTANTIATE_TEST_SUITE_P(Certificates, RelayRtmpTunnelRefusalTest,
    ::testing::Values(TunnelRefusalCase { "CaNotTrusted", "good", false, "unable to get local issuer certificate" },
        TunnelRefusalCase { "OtherHost", "wronghost", true, "IP address mismatch" }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

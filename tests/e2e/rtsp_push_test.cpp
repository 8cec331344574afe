// Files published to real RTSP servers: ffmpeg in listen mode and the
// GStreamer RTSP server, over interleaved TCP and UDP, with authentication,
// keep-alive and restarts; and to a recording server in the test that shows
// exactly what went out (sender reports, SRTP, metadata).

#include "support/daemon_fixture.h"
#include "support/gst_recorder.h"
#include "support/ffmpeg_recorder.h"
#include "support/media_tools.h"
#include "support/rtsp_test_server.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <srtp2/srtp.h>

#include <regex>
#include <string>

using namespace std::chrono_literals;
using vxtest::Daemon;
using vxtest::GstRecorder;
using vxtest::RtpPacket;
using vxtest::TempDir;

namespace {

// Tests fill this by position, so the order of the members matters: four strings in a row would
// swap silently if one were inserted between them. Trailing members left out keep their defaults,
// so { path, url } means no login, no audio, no metadata and no SRTP.
struct RtspPusher {
    std::string src;
    std::string url;
    std::string user = "";
    std::string pass = "";
    std::string audio = ""; // empty: no audio element
    bool metadata = false;
    bool srtp = false;
};

// Values go into the XML unescaped, so a path, URL or password with & or < would break the
// document. Tests that wait for the end of the pusher pass 1 for loop_nums; those that stop the
// daemon themselves pass -1. The interval is in seconds.
std::string config_xml(const RtspPusher& p, int loop_nums, int reconn = 1, int log_level = 1)
{
    std::string x = "<config><log_enable>1</log_enable><log_level>" + std::to_string(log_level)
        + "</log_level><loop_nums>" + std::to_string(loop_nums) + "</loop_nums><reconn_interval>"
        + std::to_string(reconn) + "</reconn_interval><pusher><src>" + p.src
        + "</src><transfer><mode>RTSP</mode><rtspurl>" + p.url + "</rtspurl><user>" + p.user + "</user><pass>"
        + p.pass + "</pass></transfer><video><codec>H264</codec></video>";
    // Without a codec name the whole element is left out, rather than written empty.
    if (!p.audio.empty()) {
        x += "<audio><codec>" + p.audio + "</codec><samplerate>8000</samplerate><channels>1</channels></audio>";
    }
    x += std::string("<metadata>") + (p.metadata ? "1" : "0") + "</metadata><srtp>" + (p.srtp ? "1" : "0")
        + "</srtp></pusher></config>";
    return x;
}

class RtspPushTest : public vxtest::DaemonFixture {
protected:
    // 25 frames at 25 fps make one second of video, 50 make two. The helper returns a value, so it
    // can only use EXPECT: if ffmpeg fails, the test is marked failed but runs on with the path.
    std::string clip(const std::string& name, int frames = 25)
    {
        const std::string path = dir.file(name);
        EXPECT_TRUE(vxtest::ffmpeg("-f lavfi -i testsrc2=size=160x120:rate=25 -frames:v " + std::to_string(frames)
            + " -g 25 -c:v libx264 -pix_fmt yuv420p '" + path + "'"));
        return path;
    }

    bool wait_log(const std::string& text, std::chrono::milliseconds timeout)
    {
        return vxtest::wait_until([&] { return log().find(text) != std::string::npos; }, timeout);
    }
};


// ffmpeg accepts interleaving whatever it is told, so this target is reached
// over TCP; the GStreamer server below covers UDP.
TEST_F(RtspPushTest, FfmpegRecordsEveryFrame)
{
    const std::string path = clip("clip.mp4");
    const int port = vxtest::free_port();
    vxtest::FfmpegRecorder rec(dir.path(), port);
    // The recorder has to be listening before the daemon starts, or the first connection attempt
    // would be refused.
    ASSERT_TRUE(vxtest::wait_until([&] { return vxtest::tcp_port_listening(port); }, 10s));

    auto d = start(config_xml({ path, "rtsp://127.0.0.1:" + std::to_string(port) + "/live", "", "", "G711A" }, 1));
    // One pass over the clip ends the session, which lets the recorder finish without being
    // stopped.
    const auto status = rec.wait(30s);
    ASSERT_TRUE(status.has_value()) << rec.log() << log();
    // With these options ffprobe decodes the recording and prints one line per stream, codec name
    // and then frame count, so a complete video reads "h264,25". For audio only the codec is
    // checked, not the count.
    const std::string counts = vxtest::shell("ffprobe -v error -count_frames -show_entries "
                                             "stream=codec_name,nb_read_frames -of csv=p=0 '"
        + rec.file() + "'");
    EXPECT_NE(counts.find("h264,25"), std::string::npos) << counts << rec.log();
    EXPECT_NE(counts.find("pcm_alaw,"), std::string::npos) << counts;
    EXPECT_NE(log().find("Transport: RTP/AVP/TCP;unicast;interleaved=0-1;mode=record"), std::string::npos);
    EXPECT_EQ(d->stop(SIGTERM), 0);
}

// The protocols text goes to the server's --protocols option unchanged, and the test also compares
// it to decide whether a refused SETUP must show up in the log.
struct GstCase {
    const char* name;
    const char* protocols;
};

class GstTargetTest : public RtspPushTest, public ::testing::WithParamInterface<GstCase> { };

TEST_P(GstTargetTest, TheServerDecodesWhatWasPublished)
{
    const std::string path = clip("clip.mp4", 50);
    const int port = vxtest::free_port();
    TempDir srv;
    GstRecorder rec(srv.path(), port, 1, { "--protocols", GetParam().protocols });
    ASSERT_TRUE(rec.ready()) << rec.log();

    auto d = start(config_xml({ path, "rtsp://127.0.0.1:" + std::to_string(port) + "/live" }, 1));
    // The pusher's end on standard output says the daemon is done sending; the further second
    // gives the server time to decode what is still queued before it is stopped.
    ASSERT_TRUE(vxtest::wait_until([&] { return out().find("end pusher") != std::string::npos; }, 20s)) << log();
    std::this_thread::sleep_for(1s);
    rec.stop();
    const auto [decoded, rtp] = rec.counts();
    // The server does not drain at TEARDOWN: the last frames may be cut.
    EXPECT_GE(decoded, 45) << rec.log();
    // The clip has 50 pictures, so more than that would mean some were sent twice. The packet
    // count must exceed 50, as one packet per picture is not enough to carry the whole stream.
    EXPECT_LE(decoded, 50);
    EXPECT_GT(rtp, 50);
    // Wrapping one side in std::string compares the text; two const char* would compare addresses.
    if (std::string(GetParam().protocols) == "udp") {
        // Interleaving was refused, and the same SETUP went out again for UDP.
        EXPECT_NE(log().find("RX << RTSP/1.0 461"), std::string::npos) << log();
        EXPECT_NE(log().find("client_port="), std::string::npos);
    }
    EXPECT_EQ(d->stop(SIGTERM), 0);
}

// The name becomes part of the test's name, where GoogleTest accepts only letters, digits and
// underscores, and it must be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Transports, GstTargetTest,
    ::testing::Values(GstCase { "TcpAndUdp", "tcp,udp" }, GstCase { "UdpOnly", "udp" }),
    [](const auto& info) { return std::string(info.param.name); });

struct AuthCase {
    const char* name;
    const char* method;
};

class AuthTest : public RtspPushTest, public ::testing::WithParamInterface<AuthCase> { };

TEST_P(AuthTest, RightCredentialsPublishAndNoneReachTheLog)
{
    const std::string path = clip("clip.mp4");
    const int port = vxtest::free_port();
    TempDir srv;
    GstRecorder rec(srv.path(), port, 1,
        { "--auth", GetParam().method, "--user", "pushuser", "--password", "S3cr3t-pw" });
    ASSERT_TRUE(rec.ready()) << rec.log();

    // Log level 0 here instead of the helper's default 1: the search for leaked credentials below
    // covers what is written at that level.
    auto d = start(config_xml({ path, "rtsp://127.0.0.1:" + std::to_string(port) + "/live", "pushuser", "S3cr3t-pw" },
        -1, 1, 0));
    // A recording session shows that the server accepted the credentials; the login exchange is in
    // the log by then.
    ASSERT_TRUE(vxtest::wait_until([&] { return rec.records() >= 1; }, 20s)) << log();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(d->stop(SIGTERM), 0);
    const std::string text = log() + out();
    EXPECT_EQ(text.find("S3cr3t-pw"), std::string::npos);
    // Basic authentication sends user and password joined in base64, which the search for the
    // plain password would miss. This literal belongs to the credentials above and has to change
    // with them.
    EXPECT_EQ(text.find("cHLqtAErXJK7BuWpieZ8ACZ0"), std::string::npos) << "Basic credentials in the log";
    EXPECT_EQ(text.find("response=\""), std::string::npos) << "Digest response in the log";
    // The challenge must be in the log, which proves that the server did ask for a login and that
    // the searches above did not pass on an empty text.
    EXPECT_NE(text.find("RX << RTSP/1.0 401"), std::string::npos);
}

TEST_P(AuthTest, WrongCredentialsAreRetriedAfterTheIntervalNotInABusyLoop)
{
    const std::string path = clip("clip.mp4");
    const int port = vxtest::free_port();
    TempDir srv;
    // The user name matches the one the pusher sends, so only the password is at fault.
    GstRecorder rec(srv.path(), port, 1, { "--auth", GetParam().method, "--user", "u", "--password", "right" });
    ASSERT_TRUE(rec.ready()) << rec.log();

    auto d = start(config_xml({ path, "rtsp://127.0.0.1:" + std::to_string(port) + "/live", "u", "wrong" }, -1, 2));
    // With an interval of 2 s, attempts fall at about 0, 2, 4 and 6 s, so some four failures are
    // expected; the bounds of 2 and 5 allow for slow or early ones.
    std::this_thread::sleep_for(7s);
    EXPECT_EQ(d->stop(SIGTERM), 0);
    EXPECT_EQ(rec.records(), 0);
    const std::string text = log();
    // A clear line each time, and a new attempt only every interval (2 s).
    size_t failures = 0;
    // Each search starts one character past the last hit, so every occurrence is counted once.
    for (size_t at = text.find("authentication failed"); at != std::string::npos;
         at = text.find("authentication failed", at + 1)) {
        ++failures;
    }
    EXPECT_GE(failures, 2u) << text;
    EXPECT_LE(failures, 5u) << text;
    // The password is an ordinary word, so any log line that uses "wrong" in its own wording fails
    // this check too.
    EXPECT_EQ(text.find("wrong"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Methods, AuthTest,
    ::testing::Values(AuthCase { "Basic", "basic" }, AuthCase { "Digest", "digest" }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RtspPushTest, ThePusherComesBackAfterEveryServerRestart)
{
    const std::string path = clip("clip.mp4");
    const int port = vxtest::free_port();
    TempDir srv;
    GstRecorder rec(srv.path(), port, 1);
    ASSERT_TRUE(rec.ready());

    auto d = start(config_xml({ path, "rtsp://127.0.0.1:" + std::to_string(port) + "/live" }, -1, 2));
    // Six rounds hold five restarts: the last one only checks that the pusher came back. The same
    // threshold serves every round, which relies on records() counting from zero after start().
    for (int round = 1; round <= 6; ++round) {
        // Back within the reconnect interval (2 s) plus a few seconds.
        ASSERT_TRUE(vxtest::wait_until([&] { return rec.records() >= 1; }, 2s + 6s))
            << "round " << round << "\n"
            << log() << rec.log();
        if (round == 6) {
            break;
        }
        rec.stop();
        rec.start();
        ASSERT_TRUE(rec.ready());
    }
    EXPECT_EQ(d->stop(SIGTERM), 0);
}

// Sender reports: before the first packet of each medium, then about every
// 5 s, with an NTP time that matches the wall clock.
TEST_F(RtspPushTest, SenderReportsMapRtpTimeToTheWallClock)
{
    const std::string path = clip("clip.mp4");
    vxtest::RecordingRtspServer server(vxtest::free_port());
    auto d = start(config_xml({ path, server.url(), "", "", "G711A" }, -1));
    // Reports are due at about 0, 5 and 10 s, so 12 s yields the three per medium asked for below.
    std::this_thread::sleep_for(12s);
    EXPECT_EQ(d->stop(SIGTERM), 0);

    const auto packets = server.packets();
    // Video RTP travels on interleaved channel 0 and audio on 2, each with its RTCP on the next
    // odd channel.
    for (const int channel : { 0, 2 }) {
        std::vector<const RtpPacket*> reports;
        const RtpPacket* first_rtp = nullptr;
        // Packets are walked in order of arrival, so when the first RTP packet turns up, the list
        // holds just the reports that came before it.
        for (const auto& p : packets) {
            if (p.channel == channel && !first_rtp) {
                first_rtp = &p;
                ASSERT_FALSE(reports.empty()) << "a report precedes the first packet of channel " << channel;
            }
            // RTCP packet type 200 is a sender report; 28 bytes cover its header, SSRC and sender
            // information, which keeps the fixed offsets read below within the packet.
            if (p.channel == channel + 1 && p.bytes.size() >= 28 && p.bytes[1] == 200) {
                reports.push_back(&p);
            }
        }
        ASSERT_NE(first_rtp, nullptr);
        ASSERT_GE(reports.size(), 3u) << channel;
        const auto& sr = reports[0]->bytes;
        // Bytes 16 to 19 hold the RTP timestamp, high byte first. The first byte is cast before
        // the shift because a value of 128 or more would overflow a signed int.
        const uint32_t sr_rtp_ts = static_cast<uint32_t>(sr[16]) << 24 | sr[17] << 16 | sr[18] << 8 | sr[19];
        EXPECT_EQ(sr_rtp_ts, first_rtp->ts()) << "the first report carries the first packet's timestamp";
        for (size_t i = 1; i < reports.size(); ++i) {
            const double gap = std::chrono::duration<double>(reports[i]->at - reports[i - 1]->at).count();
            EXPECT_NEAR(gap, 5.0, 0.8) << channel;
        }
        // The NTP time of a report is the wall clock when it was sent.
        const auto& r = reports.back()->bytes;
        // Bytes 8 to 11 are the whole seconds of the NTP time, counted from 1900; the subtraction
        // moves them to the Unix epoch of 1970.
        const uint64_t ntp_sec = static_cast<uint64_t>(r[8]) << 24 | r[9] << 16 | r[10] << 8 | r[11];
        const double unix_sec = static_cast<double>(ntp_sec) - 2208988800.0;
        // Arrival is stamped on the steady clock, which has no calendar time. The report's age is
        // therefore taken off the current wall clock: one that came 3 s ago gives now minus 3 s.
        const auto wall_at = std::chrono::system_clock::now()
            - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::steady_clock::now() - reports.back()->at);
        const double wall = std::chrono::duration<double>(wall_at.time_since_epoch()).count();
        // The NTP fraction is not read, so the value may lie up to a second behind; a report sent
        // at 100.9 reads as 100. The tolerance of 1.5 s covers that plus some delay.
        EXPECT_NEAR(unix_sec, wall, 1.5);
    }
}

TEST_F(RtspPushTest, MetadataStreamCarriesEventNotifications)
{
    const std::string path = clip("clip.mp4");
    vxtest::RecordingRtspServer server(vxtest::free_port());
    RtspPusher p { path, server.url() };
    p.metadata = true;
    auto d = start(config_xml(p, -1));
    ASSERT_TRUE(vxtest::wait_until([&] { return server.records() >= 1; }, 10s)) << log();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(d->stop(SIGTERM), 0);

    const std::string sdp = server.announced_sdp();
    EXPECT_NE(sdp.find("m=application 0 RTP/AVP 98\r\n"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("a=rtpmap:98 vnd.onvif.metadata/90000\r\n"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("a=control:metadata\r\n"), std::string::npos) << sdp;
    int events = 0;
    for (const auto& pkt : server.packets()) {
        // Metadata is on channel 4 even though this pusher has no audio, so the channel does not
        // move up when a medium is absent.
        if (pkt.channel != 4) {
            continue;
        }
        ++events;
        EXPECT_EQ(pkt.pt(), 98);
        EXPECT_TRUE(pkt.marker());
        const std::string xml(reinterpret_cast<const char*>(pkt.payload()), pkt.payload_size());
        // Searching backwards from position 0 makes this a test for a prefix. Each packet must
        // therefore begin a document of its own; a notification split over two packets would fail
        // here.
        EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?><tt:MetadataStream", 0), 0u) << xml;
        EXPECT_NE(xml.find("tns1:Device/Trigger/DigitalInput"), std::string::npos);
    }
    // One notification per video frame interval (25 fps) for about 2 s.
    EXPECT_GE(events, 35);
    // Two seconds at 25 per second make about 50; the range leaves room for a slow start and for
    // what is sent until the daemon stops.
    EXPECT_LE(events, 80);
}

TEST_F(RtspPushTest, TheSessionOutlivesTheServersSessionTimeout)
{
    const std::string path = clip("clip.mp4");
    const int port = vxtest::free_port();
    TempDir srv;
    GstRecorder rec(srv.path(), port, 1, { "--session-timeout", "6" });
    ASSERT_TRUE(rec.ready());
    auto d = start(config_xml({ path, "rtsp://127.0.0.1:" + std::to_string(port) + "/live" }, -1));
    ASSERT_TRUE(vxtest::wait_until([&] { return rec.records() >= 1; }, 15s)) << log();
    // 14 s is more than twice the server's timeout of 6 s, so a session that is not kept alive
    // would have expired in that time.
    std::this_thread::sleep_for(14s);
    // Still the first session: nothing expired, nothing was rebuilt.
    EXPECT_EQ(rec.records(), 1) << log();
    EXPECT_EQ(log().find("rtsp_pusher_reconn"), std::string::npos);
    EXPECT_EQ(d->stop(SIGTERM), 0);
}

// Decrypts the captured SRTP of one channel with the announced key.
std::vector<RtpPacket> unprotect(const std::vector<RtpPacket>& packets, int channel, const std::string& key_b64)
{
    std::vector<uint8_t> key(64);
    // The key is turned into hex text so that it can be read from the shell's output; tr removes
    // the line breaks that xxd adds.
    const std::string decoded = vxtest::shell("printf '%s' '" + key_b64 + "' | base64 -d | xxd -p | tr -d '\\n'");
    size_t n = 0;
    // Two hex digits make one byte, "1f" giving 31. The conditions stop at an incomplete pair and
    // at the end of the buffer.
    for (size_t i = 0; i + 1 < decoded.size() && n < key.size(); i += 2) {
        key[n++] = static_cast<uint8_t>(std::stoi(decoded.substr(i, 2), nullptr, 16));
    }
    // AES_CM_128_HMAC_SHA1_80 takes a 16-byte master key followed by a 14-byte salt, 30 bytes in
    // all.
    EXPECT_EQ(n, 30u);
    srtp_init();
    srtp_policy_t policy {};
    srtp_crypto_policy_set_rtp_default(&policy.rtp);
    srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
    // Accepts whatever SSRC the sender chose, so it need not be known before the first packet.
    policy.ssrc.type = ssrc_any_inbound;
    policy.key = key.data();
    srtp_t session = nullptr;
    EXPECT_EQ(srtp_create(&session, &policy), srtp_err_status_ok);
    std::vector<RtpPacket> clear;
    for (const auto& p : packets) {
        if (p.channel != channel) {
            continue;
        }
        // srtp_unprotect decrypts in place, so it works on a copy and the capture stays as it was.
        RtpPacket c = p;
        int len = static_cast<int>(c.bytes.size());
        // On success len shrinks by the authentication tag, and the resize cuts that off. A packet
        // that fails authentication is left out, which then shows as missing data in the caller's
        // comparison.
        if (srtp_unprotect(session, c.bytes.data(), &len) == srtp_err_status_ok) {
            c.bytes.resize(static_cast<size_t>(len));
            clear.push_back(std::move(c));
        }
    }
    srtp_dealloc(session);
    return clear;
}

TEST_F(RtspPushTest, SrtpKeysAreFreshPerMediumAndTheStreamDecrypts)
{
    const std::string path = clip("clip.mp4");
    const auto expected = vxtest::decode_file_crcs(path);
    vxtest::RecordingRtspServer server(vxtest::free_port());
    RtspPusher p { path, server.url(), "", "", "G711A" };
    p.srtp = true;
    auto d = start(config_xml(p, 1));
    ASSERT_TRUE(vxtest::wait_until([&] { return out().find("end pusher") != std::string::npos; }, 15s)) << log();
    EXPECT_EQ(d->stop(SIGTERM), 0);

    const std::string sdp = server.announced_sdp();
    // 30 bytes of key and salt are exactly 40 base64 characters, so a key of another length does
    // not match and the count below comes out wrong.
    const std::regex crypto("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:([A-Za-z0-9+/=]{40})\r\n");
    std::vector<std::string> keys;
    for (std::sregex_iterator it(sdp.begin(), sdp.end(), crypto), end; it != end; ++it) {
        keys.push_back((*it)[1]);
    }
    ASSERT_EQ(keys.size(), 2u) << sdp;
    EXPECT_NE(keys[0], keys[1]);
    EXPECT_NE(sdp.find("m=video 0 RTP/SAVP 96"), std::string::npos);

    // Keys are collected in SDP order, so the first one is used for video on channel 0; this
    // relies on the video section being announced first.
    const auto clear = unprotect(server.packets(), 0, keys[0]);
    ASSERT_FALSE(clear.empty());
    std::vector<uint8_t> es = vxtest::depacketize_h26x(clear, false);
    vxtest::write_file(dir.file("srtp.h264"), std::string(es.begin(), es.end()));
    // Passthrough keeps ffmpeg from repeating or dropping frames to fit a rate, so there is one
    // checksum per decoded picture. Equality with the source clip's list shows that every picture
    // arrived intact and in order.
    EXPECT_EQ(vxtest::frame_crcs(vxtest::shell("ffmpeg -nostdin -v error -f h264 -i '" + dir.file("srtp.h264")
                  + "' -fps_mode passthrough -f framecrc -")),
        expected);

    // The keys never reach the log, and the cleartext transport is flagged.
    const std::string text = log();
    for (const auto& k : keys) {
        EXPECT_EQ(text.find(k), std::string::npos);
    }
    EXPECT_NE(text.find("[WARN]"), std::string::npos);
}

} // namespace

// A relayed RTSP source under trouble: credentials, outages of the source,
// sources shared between pushers, media the source lacks, and a target that
// goes away. The real daemon relays a real playing server.

#include "rtp/rtp_depack.h"
#include "support/outages.h"
#include "support/relay_frames.h"
#include "support/daemon_fixture.h"
#include "support/media_tools.h"
#include "support/play_server.h"
#include "support/test_util.h"
#include "support/video_wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
using vxtest::RtpPacket;

namespace {

// The defaults describe the common case, H.264 video without audio over UDP. The transport is no
// constructor argument: a test sets `mode` on the object before building the configuration.
struct Pusher {
    Pusher(std::string source, int video_port, int audio_port,
        std::string video_element = "<video><codec>H264</codec></video>", std::string audio_element = "")
        : src(std::move(source))
        , vport(video_port)
        , aport(audio_port)
        , video(std::move(video_element))
        , audio(std::move(audio_element))
    {
    }
    std::string src;
    int vport;
    int aport;
    std::string video;
    std::string audio;
    std::string mode = "UDP";
};

// Puts all the pushers into one configuration, so one daemon runs them together. The strings go in
// unescaped and must be valid XML.
std::string relay_config(const std::vector<Pusher>& pushers)
{
    std::string x = "<config><log_enable>1</log_enable><log_level>1</log_level><reconn_interval>1</reconn_interval>";
    for (const Pusher& p : pushers) {
        x += "<pusher><src>" + p.src + "</src><transfer><mode>" + p.mode + "</mode><ip>127.0.0.1</ip><vport>"
            + std::to_string(p.vport) + "</vport><aport>" + std::to_string(p.aport) + "</aport></transfer>" + p.video
            + p.audio + "</pusher>";
    }
    return x + "</config>";
}

// How often `word` starts a line of the play server's log ("[time] word ...").
int served(const vxtest::PlayServer& server, const std::string& word)
{
    const std::string text = server.log();
    const std::string needle = "] " + word;
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        const size_t end = at + needle.size();
        // Adds 1 only when the word ends here. For "play", "] play /x" counts while "] player"
        // does not.
        n += end == text.size() || text[end] == ' ' || text[end] == '\n';
    }
    return n;
}

// The stream begins with a key picture or with parameter sets, and its first
// key picture has both parameter sets ahead of it (in its own frame or in
// frames before it). Pictures of a source joined within a group are passed
// on as they come, so non-key pictures may lie between the leading
// parameter sets and that key picture.
::testing::AssertionResult starts_decodable(const std::vector<std::vector<uint8_t>>& frames)
{
    // `first` means that no unit other than an access unit delimiter has been seen yet. `sps` and
    // `pps` carry over from frame to frame.
    bool first = true;
    bool sps = false;
    bool pps = false;
    for (const auto& frame : frames) {
        for (const auto& unit : vxtest::video_wire::annexb_units(frame)) {
            const int t = vxtest::video_wire::nal_type(unit, false);
            // H.264 unit types: 5 is a key picture, 7 and 8 are the sequence and picture parameter
            // sets, 9 is a delimiter. The order 9, 7, 8, 1, 5 passes, but 9, 1 fails at the 1.
            if (first && t != 5 && t != 7 && t != 8 && t != 9) {
                return ::testing::AssertionFailure() << "the stream begins with a unit of type " << t;
            }
            // Delimiters keep `first` set, so the check above falls on the first unit that says
            // something about the stream.
            first = first && t == 9;
            sps = sps || t == 7;
            pps = pps || t == 8;
            // The first key picture settles the result either way. A stream that opens with a bare
            // 5 passes the check above and fails here.
            if (t == 5) {
                if (sps && pps) {
                    return ::testing::AssertionSuccess();
                }
                return ::testing::AssertionFailure() << "the first key picture lacks its parameter sets";
            }
        }
    }
    return ::testing::AssertionFailure() << "no key picture in " << frames.size() << " frames";
}

// Writes the frames as an H.264 elementary stream and decodes it.
vxtest::video_wire::ProbeResult decode(const std::vector<std::vector<uint8_t>>& frames, const std::string& path)
{
    // The size given to the probe, 320x240, is what `wrong_size` is counted against, so this
    // helper suits sources of that size only.
    std::ofstream es(path, std::ios::binary);
    for (const auto& frame : frames) {
        es.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
    }
    // Closing flushes the file. Probing it earlier could miss the last frames.
    es.close();
    return vxtest::video_wire::probe_pictures(path, "h264", 320, 240);
}

class RelayResilienceTest : public vxtest::DaemonFixture {
protected:
    const int vport = vxtest::free_port(true);
    const int aport = vxtest::free_port(true);
};

// ---- credentials of the source ----

struct AuthCase {
    const char* name;
    const char* scheme;
    const char* password; // the one the pusher's URL carries
};

constexpr const char* kPassword = "Pa55word";

class RelayAuthTest : public RelayResilienceTest, public ::testing::WithParamInterface<AuthCase> { };

TEST_P(RelayAuthTest, CredentialsInTheSourceUrl)
{
    const AuthCase& c = GetParam();
    // Derived from the password itself, so a new case needs no separate flag for its expected
    // outcome.
    const bool right = std::string(c.password) == kPassword;
    vxtest::PlayServer server({ "--auth", c.scheme, "--user", "viewer", "--password", kPassword });
    ASSERT_TRUE(server.ready()) << server.log();
    vxtest::UdpCapture video(vport);
    auto daemon = start(relay_config({ { server.url("/h264aac", std::string("viewer:") + c.password + "@"), vport, aport } }));

    if (right) {
        ASSERT_TRUE(vxtest::wait_until([&] { return video.count() > 300; }, 20s)) << log() << server.log();
        // The daemon is still running, so the last frame may be incomplete. The check therefore
        // asks for more than 10 decoded pictures and not for an exact number.
        const auto frames = vxtest::rebuild_h264(video.packets()).frames;
        EXPECT_TRUE(starts_decodable(frames));
        EXPECT_GT(decode(frames, dir.file("relayed.h264")).frames, 10);
    } else {
        // Refused at 0 s, then after pauses of 2, 4 and 8 s: three attempts
        // in 10 s, the fourth at 14 s.
        std::this_thread::sleep_for(10s);
        // Counted on the server's side, which shows that the daemon really came back and did not
        // merely log it. The bounds allow one attempt either way.
        const int attempts = served(server, "connect");
        EXPECT_GE(attempts, 2) << server.log();
        EXPECT_LE(attempts, 4) << server.log();
        EXPECT_EQ(video.count(), 0u);
        EXPECT_NE(log().find("authentication failed"), std::string::npos) << log();
    }
    // The daemon is stopped before the search, so whatever it writes while shutting down is
    // searched too.
    daemon.reset();
    for (const std::string& text : { log(), out() }) {
        for (const char* secret : { kPassword, "Wr0ngPw" }) {
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " shown in:\n" << text;
        }
    }
}

// Each scheme appears with the right and the wrong password, so a refusal can be put down to the
// password and not to the scheme.
INSTANTIATE_TEST_SUITE_P(Schemes, RelayAuthTest,
    ::testing::Values(AuthCase { "BasicRight", "basic", kPassword }, AuthCase { "BasicWrong", "basic", "Wr0ngPw" },
        AuthCase { "DigestRight", "digest", kPassword }, AuthCase { "DigestWrong", "digest", "Wr0ngPw" }),
    [](const auto& info) { return std::string(info.param.name); });

// ---- outages of the source ----

TEST_F(RelayResilienceTest, TheOutputResumesAfterEachOutageOfTheSourceAfterAGrowingPause)
{
    // One port for all the restarts, as the daemon keeps the URL it was started with.
    const int port = vxtest::free_port();
    auto server = std::make_unique<vxtest::PlayServer>(std::vector<std::string> {}, port);
    ASSERT_TRUE(server->ready()) << server->log();
    vxtest::UdpCapture video(vport);
    auto daemon = start(relay_config({ { server->url("/h264aac"), vport, aport } }));
    ASSERT_TRUE(vxtest::wait_until([&] { return video.count() > 100; }, 20s)) << log();

    // The pause after each outage: it doubles from 2 s and stays at 16 s.
    const std::vector<double> pauses = { 2, 4, 8, 16, 16 };
    const int kOutages = static_cast<int>(pauses.size());
    for (int i = 0; i < kOutages; ++i) {
        // Destroying the old server first frees the port. The half second of downtime is shorter
        // than the smallest pause, so the length of the silence comes from the daemon's pause and
        // not from the outage.
        server.reset();
        std::this_thread::sleep_for(500ms);
        server = std::make_unique<vxtest::PlayServer>(std::vector<std::string> {}, port);
        ASSERT_TRUE(server->ready()) << "restart " << i << "\n" << server->log();
        // Taken once the new server is up, so the wait below is met by packets of the resumed
        // stream. Its limit leaves room for the 16 s pause.
        const size_t before = video.count();
        ASSERT_TRUE(vxtest::wait_until([&] { return video.count() > before + 100; }, 30s))
            << "outage " << i << "\n" << log();
    }
    daemon.reset();

    // Five outages must give six parts. An extra part would mean a stall of over a second in a
    // running stream, a missing one an outage that left no gap.
    const auto parts = vxtest::split_at_gaps(video.packets(), 1000ms);
    ASSERT_EQ(parts.size(), pauses.size() + 1);
    for (size_t i = 1; i < parts.size(); ++i) {
        // Each part is rebuilt alone, as a receiver that joined after the outage would see it:
        // parameter sets sent before the outage do not help.
        const auto frames = vxtest::rebuild_h264(parts[i]).frames;
        EXPECT_TRUE(starts_decodable(frames)) << "after outage " << i;
        const auto probe = decode(frames, dir.file("after" + std::to_string(i) + ".h264"));
        EXPECT_GT(probe.frames, 10) << "after outage " << i << probe.other_output;
        EXPECT_EQ(probe.wrong_size, 0);
    }
    vxtest::expect_reconnect_gaps(vxtest::gaps_between(parts), pauses);
}

// ---- a source that ends its stream ----

// An encoder that ends its stream (here after 3 s) says BYE in RTCP; the
// relay starts again after its usual pause instead of waiting out the ten
// seconds of its no-data time-out. The server plays each new client the
// stream from its start.
TEST_F(RelayResilienceTest, ByeFromTheSourceRestartsTheRelayAfterItsPause)
{
    const std::string ends = "( videotestsrc is-live=true num-buffers=75 pattern=ball ! "
                             "video/x-raw,width=320,height=240,framerate=25/1,format=I420 ! "
                             "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 ! "
                             "rtph264pay name=pay0 pt=96 config-interval=-1 )";
    vxtest::PlayServer server({ "--mount", "/ends", ends });
    ASSERT_TRUE(server.ready()) << server.log();
    vxtest::UdpCapture video(vport);
    auto daemon = start(relay_config({ { server.url("/ends"), vport, aport } }));
    ASSERT_TRUE(vxtest::wait_until([&] { return served(server, "play") >= 3 && video.count() > 0; }, 40s))
        << log() << server.log();
    ASSERT_TRUE(vxtest::wait_until([&] {
        return vxtest::split_at_gaps(video.packets(), 1000ms).size() >= 3;
    }, 10s)) << log();
    daemon.reset();

    EXPECT_GE(served(server, "teardown"), 2) << server.log();
    EXPECT_NE(log().find("said BYE on every medium, ending the session"), std::string::npos) << log();
    const auto parts = vxtest::split_at_gaps(video.packets(), 1000ms);
    const std::vector<double> gaps = vxtest::gaps_between(parts);
    ASSERT_GE(gaps.size(), 2u);
    // The pause doubles from 2 s; the no-data time-out alone would be 10 s.
    EXPECT_LT(gaps[0], 2 + 3.0);
    EXPECT_LT(gaps[1], 4 + 3.0);
    // The second run is whole (the third was cut by the stop): it decodes.
    const auto frames = vxtest::rebuild_h264(parts[1]).frames;
    EXPECT_TRUE(starts_decodable(frames));
    const auto probe = decode(frames, dir.file("run1.h264"));
    EXPECT_GT(probe.frames, 40) << probe.other_output;
}

// ---- pushers sharing a source ----

struct SharingCase {
    // `sessions` is the number of source sessions expected for the two pushers together.
    const char* name;
    const char* second_mount;
    const char* second_video;
    int sessions;
};

class RelaySharingTest : public RelayResilienceTest, public ::testing::WithParamInterface<SharingCase> { };

TEST_P(RelaySharingTest, PushersOfOneSourceShareOneSession)
{
    const SharingCase& c = GetParam();
    vxtest::PlayServer server;
    ASSERT_TRUE(server.ready()) << server.log();
    const int vport2 = vxtest::free_port(true);
    const int aport2 = vxtest::free_port(true);
    vxtest::UdpCapture first(vport);
    vxtest::UdpCapture second(vport2);
    auto daemon = start(relay_config({ { server.url("/h264aac"), vport, aport },
        { server.url(c.second_mount), vport2, aport2, c.second_video } }));
    // Both targets must receive media before the sessions are counted, or a pusher that never
    // started would look like a shared session.
    ASSERT_TRUE(vxtest::wait_until([&] { return first.count() > 100 && second.count() > 100; }, 25s))
        << first.count() << " " << second.count() << "\n" << log();
    // Late sessions would have shown by now.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(served(server, "play"), c.sessions) << server.log();
    // DESCRIBE is counted as well as PLAY, so a pusher that merely probed the source on a
    // connection of its own would be noticed.
    EXPECT_EQ(served(server, "describe"), c.sessions) << server.log();
}

// The second case is the counterpart: two different mounts of one server must not be merged.
INSTANTIATE_TEST_SUITE_P(Sources, RelaySharingTest,
    ::testing::Values(SharingCase { "SameSource", "/h264aac", "<video><codec>H264</codec></video>", 1 },
        SharingCase { "OtherSource", "/h265", "<video><codec>H265</codec></video>", 2 }),
    [](const auto& info) { return std::string(info.param.name); });

// ---- media the source lacks ----

TEST_F(RelayResilienceTest, AnAudioOnlySourceSendsNoVideo)
{
    vxtest::PlayServer server;
    ASSERT_TRUE(server.ready()) << server.log();
    vxtest::UdpCapture video(vport);
    vxtest::UdpCapture audio(aport);
    auto daemon = start(relay_config({ { server.url("/pcmu"), vport, aport, "<video><codec>H264</codec></video>",
        "<audio><codec>G711U</codec></audio>" } }));
    // About eight packets a second.
    ASSERT_TRUE(vxtest::wait_until([&] { return audio.count() > 24; }, 20s)) << log();
    // At about eight packets a second, 24 audio packets take some 3 s. This extra second gives
    // late video the chance to show up.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(video.count(), 0u);
    // Payload type 0 is the static one for G.711 mu-law.
    EXPECT_EQ(audio.packets().front().pt(), 0);
}

TEST_F(RelayResilienceTest, AVideoOnlySourceWithConfiguredAudioSendsSilence)
{
    vxtest::PlayServer server;
    ASSERT_TRUE(server.ready()) << server.log();
    vxtest::UdpCapture video(vport);
    vxtest::UdpCapture audio(aport);
    // The source has no sound, so the audio element with its rate and channel count is all that
    // describes what to send.
    auto daemon = start(relay_config({ { server.url("/h265"), vport, aport, "<video><codec>H265</codec></video>",
        "<audio><codec>G711A</codec><samplerate>8000</samplerate><channels>1</channels></audio>" } }));
    ASSERT_TRUE(vxtest::wait_until([&] { return video.count() > 100 && audio.count() > 16; }, 20s))
        << video.count() << " " << audio.count() << "\n" << log();
    const auto sound = audio.packets();
    for (const RtpPacket& p : sound) {
        // Payload type 8 is the static one for G.711 A-law.
        ASSERT_EQ(p.pt(), 8);
        // Needed before the next check, because std::all_of is true for an empty range and an
        // empty packet would pass as silence.
        ASSERT_GT(p.payload_size(), 0u);
        // A-law inverts the even bits of the code, so a zero sample is 0x80 ^ 0x55 = 0xD5 and not
        // 0.
        ASSERT_TRUE(std::all_of(p.payload(), p.payload() + p.payload_size(), [](uint8_t b) { return b == 0xD5; }))
            << "not A-law silence";
    }
    EXPECT_EQ(video.packets().front().pt(), 96);
}

// ---- the target going away ----

TEST_F(RelayResilienceTest, ALostTcpTargetIsReconnectedWhileTheSourcePlaysOn)
{
    vxtest::PlayServer server;
    ASSERT_TRUE(server.ready()) << server.log();
    const int port = vxtest::free_port();
    auto target = std::make_unique<vxtest::InterleaveServer>(port);
    // In this test the video port is the TCP port on which the target listens.
    Pusher p { server.url("/h264aac"), port, port + 1 };
    p.mode = "TCP";
    auto daemon = start(relay_config({ p }));
    ASSERT_TRUE(vxtest::wait_until([&] { return target->packets().size() > 100; }, 20s)) << log();

    for (int round = 0; round < 2; ++round) {
        // The target is destroyed before its successor binds the same port, and stays away for 1.5
        // s so that the daemon meets a lost connection.
        target.reset();
        std::this_thread::sleep_for(1500ms);
        target = std::make_unique<vxtest::InterleaveServer>(port);
        // A new target starts with an empty packet list, so these 100 packets all came over the
        // new connection.
        ASSERT_TRUE(vxtest::wait_until([&] { return target->packets().size() > 100; }, 15s))
            << "round " << round << ", " << target->connections() << " connections, " << target->packets().size()
            << " packets\n"
            << log() << out();
        // The new connection must begin at the start of an interleaved frame. The rest of a packet
        // half sent before the loss would upset the framing.
        EXPECT_FALSE(target->framing_error());
        EXPECT_TRUE(starts_decodable(vxtest::rebuild_h264(target->packets()).frames)) << "round " << round;
    }
    // One PLAY and one connection after two lost targets show that the source session was kept and
    // not opened again.
    EXPECT_EQ(served(server, "play"), 1) << server.log();
    EXPECT_EQ(served(server, "connect"), 1) << server.log();
}

} // namespace

// Media files pushed as plain RTP over UDP and interleaved TCP, checked by
// decoding what arrived with a real decoder.

#include "support/daemon_fixture.h"
#include "support/media_tools.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <numeric>
#include <string>

using namespace std::chrono_literals;
using vxtest::Daemon;
using vxtest::RtpPacket;
using vxtest::TempDir;

namespace {

// The tests fill this with a braced list in member order: source, mode, video port, audio port,
// video codec, audio codec. Moving a member would silently change what those lists mean.
struct PusherSpec {
    std::string src;
    std::string mode = "UDP";
    int vport = 0;
    int aport = 0;
    std::string video = "H264"; // empty: no video element
    std::string audio;          // empty: no audio element
};

// The pass count and the reconnect interval stand outside the pusher elements, so they hold for
// every pusher in the list. Tests whose pusher has to keep going pass -1 as the number of passes.
std::string config_xml(const std::vector<PusherSpec>& pushers, int loop_nums, int reconn = 1)
{
    std::string x = "<config><log_enable>1</log_enable><log_level>1</log_level><loop_nums>"
        + std::to_string(loop_nums) + "</loop_nums><reconn_interval>" + std::to_string(reconn)
        + "</reconn_interval>";
    for (const auto& p : pushers) {
        x += "<pusher><src>" + p.src + "</src><transfer><mode>" + p.mode
            + "</mode><ip>127.0.0.1</ip><vport>" + std::to_string(p.vport) + "</vport><aport>"
            + std::to_string(p.aport) + "</aport></transfer>";
        if (!p.video.empty()) {
            x += "<video><codec>" + p.video + "</codec></video>";
        }
        if (!p.audio.empty()) {
            // The rate and channel count are fixed at 8 kHz mono, which suits the G.711 codecs
            // these tests ask for.
            x += "<audio><codec>" + p.audio + "</codec><samplerate>8000</samplerate><channels>1</channels></audio>";
        }
        x += "</pusher>";
    }
    return x + "</config>";
}

class FilePushTest : public vxtest::DaemonFixture {
protected:
    // A short clip: `frames` frames at 25 fps (one second by default), one
    // key frame per second.
    std::string clip(const std::string& name, const std::string& codec_args, const std::string& extra = "",
        int frames = 25)
    {
        // A failed encode is recorded as a test failure, but the path is returned all the same, so
        // callers still have to check what they read from it. The group size of 25 frames is what
        // puts a key frame at the start of each second.
        const std::string path = dir.file(name);
        EXPECT_TRUE(vxtest::ffmpeg("-f lavfi -i testsrc2=size=160x120:rate=25 -frames:v " + std::to_string(frames)
            + " -g 25 " + codec_args + " " + extra + " '" + path + "'"))
            << name;
        return path;
    }
};

struct ClipCase {
    const char* name;
    // ffmpeg picks the container from the extension, so the name decides whether MP4, Matroska or
    // AVI is tested.
    const char* file;
    const char* codec_args;
    // The configuration has its own spelling, such as "MP4" for MPEG-4 video, so it is kept apart
    // from the name that decode_arrived looks at.
    const char* config_codec;
    const char* rtpmap;
    const char* codec;
    int loops;
};

class UdpDecodeTest : public FilePushTest, public ::testing::WithParamInterface<ClipCase> { };

// Decodes what arrived: the RTP payloads rebuilt into an elementary stream
// and decoded by ffmpeg, "size, crc" per frame.
std::vector<std::string> decode_arrived(const std::vector<RtpPacket>& packets, const std::string& codec,
    const std::string& dir)
{
    std::vector<uint8_t> es;
    std::string format;
    if (codec == "mpeg4") {
        for (const auto& p : packets) {
            // MPEG-4 video travels in RTP without a payload header of its own, so joining the
            // payloads gives the stream back. H.264 and H.265 split and wrap their units and need
            // a real depacketizer.
            es.insert(es.end(), p.payload(), p.payload() + p.payload_size());
        }
        format = "m4v";
    } else {
        es = vxtest::depacketize_h26x(packets, codec == "h265");
        format = codec == "h265" ? "hevc" : "h264";
    }
    const std::string path = dir + "/arrived." + format;
    vxtest::write_file(path, std::string(es.begin(), es.end()));
    // Passthrough keeps ffmpeg from dropping or repeating frames to even out the timing of a raw
    // stream. Otherwise the list could hide a lost frame or show one that was not sent.
    return vxtest::frame_crcs(vxtest::shell("ffmpeg -nostdin -v error -f " + format + " -i '" + path
        + "' -fps_mode passthrough -f framecrc -"));
}

std::vector<std::string> repeat(const std::vector<std::string>& once, int times)
{
    std::vector<std::string> all;
    for (int i = 0; i < times; ++i) {
        all.insert(all.end(), once.begin(), once.end());
    }
    return all;
}

// Sequence numbers have 16 bits and may start anywhere, so the difference is cut to 16 bits: going
// from 65535 to 0 gives -65535, which becomes 1. An empty list or a single packet counts as being
// in sequence, so this check alone does not show that anything arrived.
bool in_sequence(const std::vector<RtpPacket>& packets)
{
    for (size_t i = 1; i < packets.size(); ++i) {
        if (static_cast<uint16_t>(packets[i].seq() - packets[i - 1].seq()) != 1) {
            return false;
        }
    }
    return true;
}

TEST_P(UdpDecodeTest, EveryFrameDecodesInOrderForEveryPass)
{
    const ClipCase& c = GetParam();
    const std::string path = clip(c.file, c.codec_args);
    const auto expected_once = vxtest::decode_file_crcs(path);
    // Makes sure the reference is a full second of frames; an empty reference would match an empty
    // stream.
    ASSERT_EQ(expected_once.size(), 25u);

    const int vport = vxtest::free_port(true);
    vxtest::UdpCapture cap(vport);
    auto d = start(config_xml({ { path, "UDP", vport, vport + 10, c.config_codec, "" } }, c.loops));
    // The limit grows with the work: three passes of one second get 19 s.
    ASSERT_TRUE(wait_pusher_end(std::chrono::seconds(10 + 3 * c.loops))) << out();
    // The pusher may be reported as ended while its last datagrams are still on their way to the
    // capture thread.
    std::this_thread::sleep_for(300ms);
    const auto packets = cap.packets();
    EXPECT_TRUE(in_sequence(packets));
    // Comparing the whole list finds a frame that is lost, repeated, damaged or out of place, at
    // the joins between passes too, because the reference is simply the one-pass list written out
    // again for each pass.
    EXPECT_EQ(decode_arrived(packets, c.codec, dir.path()), repeat(expected_once, c.loops)) << log();
    EXPECT_EQ(d->stop(SIGTERM), 0);
}

// The cases with two or three loops also exercise the jump from the end of a file back to its
// start, in each of the three containers.
INSTANTIATE_TEST_SUITE_P(Clips, UdpDecodeTest,
    ::testing::Values(ClipCase { "H264Mp4", "h264.mp4", "-c:v libx264 -pix_fmt yuv420p", "H264", "H264/90000", "h264", 1 },
        ClipCase { "H264Mp4ThreePasses", "h264.mp4", "-c:v libx264 -pix_fmt yuv420p", "H264", "H264/90000", "h264",
            3 },
        ClipCase { "H264Mkv", "h264.mkv", "-c:v libx264 -pix_fmt yuv420p", "H264", "H264/90000", "h264", 1 },
        ClipCase { "H265Mkv", "h265.mkv", "-c:v libx265 -pix_fmt yuv420p -x265-params log-level=error", "H265",
            "H265/90000", "h265", 2 },
        ClipCase { "Mpeg4Avi", "mpeg4.avi", "-c:v mpeg4 -q:v 5", "MP4", "MP4V-ES/90000", "mpeg4", 2 }),
    [](const auto& info) { return std::string(info.param.name); });

// Later passes play from the file already open, so removing it once the
// first pass is under way changes nothing a receiver sees: every pass
// arrives whole, and the RTP clock runs on across the joins.
TEST_F(FilePushTest, AFileRemovedWhilePlayingStillPlaysEveryPass)
{
    const std::string path = clip("gone.mp4", "-c:v libx264 -pix_fmt yuv420p");
    // Has to be done before the file is removed, since the reference is decoded from it.
    const auto expected_once = vxtest::decode_file_crcs(path);
    const int vport = vxtest::free_port(true);
    vxtest::UdpCapture cap(vport);
    auto d = start(config_xml({ { path, "UDP", vport, vport + 10, "H264", "" } }, 3));
    // A first packet proves that the daemon has the file open. Removing it then takes away only
    // the name; the data stays readable through the open descriptor.
    ASSERT_TRUE(vxtest::wait_until([&] { return cap.count() > 0; }, 10s)) << log();
    ASSERT_EQ(std::remove(path.c_str()), 0);
    ASSERT_TRUE(wait_pusher_end(15s)) << out();
    std::this_thread::sleep_for(300ms);
    const auto packets = cap.packets();
    EXPECT_EQ(decode_arrived(packets, "h264", dir.path()), repeat(expected_once, 3)) << log();
    // One frame interval (40 ms at 90 kHz) between frames, joins included.
    for (size_t i = 1; i < packets.size(); ++i) {
        // Packets of one frame share a timestamp and give 0, and the next frame normally adds
        // 3600. The limit of 10800 leaves some slack, and a clock that jumped backwards fails as
        // well, because the unsigned difference wraps to a huge number.
        const uint32_t step = packets[i].ts() - packets[i - 1].ts();
        EXPECT_LT(step, 3600u * 3) << "packet " << i;
    }
    EXPECT_EQ(d->stop(SIGTERM), 0);
}

TEST_F(FilePushTest, InterleavedTcpStreamDecodes)
{
    const std::string path = clip("tcp.mp4", "-c:v libx264 -pix_fmt yuv420p");
    const auto expected = vxtest::decode_file_crcs(path);
    // A TCP port this time, so the call goes without the argument that the UDP tests pass. The
    // server is created on it before the daemon starts, which is when the connection is made.
    const int vport = vxtest::free_port();
    vxtest::InterleaveServer server(vport);

    auto d = start(config_xml({ { path, "TCP", vport, vport + 1, "H264", "" } }, 1));
    ASSERT_TRUE(wait_pusher_end(10s)) << out() << log();
    std::this_thread::sleep_for(300ms);
    const auto packets = server.packets();
    // Each packet on this connection follows a short header with its channel and length. One wrong
    // length would shift all that comes after it, so the framing is checked before the content.
    EXPECT_FALSE(server.framing_error());
    ASSERT_FALSE(packets.empty());
    for (const auto& p : packets) {
        EXPECT_EQ(p.channel, 0);
    }
    EXPECT_TRUE(in_sequence(packets));
    EXPECT_EQ(decode_arrived(packets, "h264", dir.path()), expected);
    EXPECT_EQ(d->stop(SIGTERM), 0);
}

TEST_F(FilePushTest, AReceiverReadingAnSdpDecodesTheStream)
{
    // No B-frames, so the receiving decoder hands out each frame at once.
    const std::string path = clip("sdp.mp4", "-c:v libx264 -bf 0 -pix_fmt yuv420p");
    const auto expected = vxtest::decode_file_crcs(path);
    // RTP by convention uses an even port with RTCP on the next odd one. Clearing the lowest bit
    // rounds down, so 40001 becomes 40000.
    const int port = vxtest::free_port(true) & ~1;
    TempDir rx;
    vxtest::RtpDecoder decoder(rx.path(), vxtest::rtp_sdp("video", port, 96, "H264/90000", "packetization-mode=1"));
    ASSERT_TRUE(decoder.wait_listening(port)) << decoder.log();
    const int vport = vxtest::free_port(true);
    // Sits between the daemon and the decoder: packets are recorded here and passed on to the
    // decoder's port. The recorded copy supplies the packet that the trailer is built from.
    vxtest::UdpCapture relay(vport, port);

    auto d = start(config_xml({ { path, "UDP", vport, vport + 10, "H264", "" } }, 1));
    ASSERT_TRUE(wait_pusher_end(10s)) << out();
    std::this_thread::sleep_for(300ms);
    const auto sent = relay.packets();
    ASSERT_FALSE(sent.empty());
    // ffmpeg's parser completes a frame when the next one starts.
    vxtest::send_rtp_trailer(port, sent.back(), "h264");
    // Gives the decoder time to put out the final frame that the trailer has just completed.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(decoder.finish(), expected) << decoder.log();
    EXPECT_EQ(d->stop(SIGTERM), 0);
}

// Time between packets carrying the marker (frame ends), in ms.
std::vector<double> frame_gaps_ms(const std::vector<RtpPacket>& packets)
{
    // Frames are told apart by the marker, so n frames give n - 1 gaps, and fewer than two give an
    // empty list. The pointer to the previous frame end refers to the caller's packets and is not
    // kept after the return.
    std::vector<double> gaps;
    const RtpPacket* prev = nullptr;
    for (const auto& p : packets) {
        if (!p.marker()) {
            continue;
        }
        if (prev) {
            gaps.push_back(std::chrono::duration<double, std::milli>(p.at - prev->at).count());
        }
        prev = &p;
    }
    return gaps;
}

TEST_F(FilePushTest, PacingFollowsTheFrameRateWithoutBursts)
{
    // A hundred frames last 4 s, which leaves plenty to send after the freeze and puts four key
    // frames in the stream.
    const std::string path = clip("pace.mp4", "-c:v libx264 -pix_fmt yuv420p", "", 100);
    const int port = vxtest::free_port(true);
    vxtest::UdpCapture cap(port);

    auto d = start(config_xml({ { path, "UDP", port, port + 2, "H264", "" } }, 1));
    // Let a second of frames go out, freeze the daemon for 600 ms, then let it go on.
    ASSERT_TRUE(vxtest::wait_until([&] { return cap.count() >= 25; }, 10s));
    ::kill(d->pid(), SIGSTOP);
    std::this_thread::sleep_for(600ms);
    // Taken while the daemon is still frozen, so the time divides the packets cleanly: those sent
    // before the stall are older, and those sent after it are not.
    const auto resumed = std::chrono::steady_clock::now();
    ::kill(d->pid(), SIGCONT);
    ASSERT_TRUE(wait_pusher_end(15s)) << log();
    const auto packets = cap.packets();

    // About one frame every 40 ms on average (frames before the stall).
    std::vector<RtpPacket> before;
    std::vector<RtpPacket> after;
    for (const auto& p : packets) {
        (p.at < resumed ? before : after).push_back(p);
    }
    // Only packets from before the freeze are used, so the 600 ms gap does not enter the mean.
    const auto gaps = frame_gaps_ms(before);
    ASSERT_GE(gaps.size(), 10u);
    const double mean = std::accumulate(gaps.begin(), gaps.end(), 0.0) / static_cast<double>(gaps.size());
    EXPECT_NEAR(mean, 40.0, 6.0);

    // After the stall the frames are not sent in a burst to catch up: in the
    // first 200 ms no more than a few frames leave.
    int burst = 0;
    // At the normal pace about five frames leave in 200 ms. A sender making up for the 600 ms
    // stall would add some fifteen more, so the limit of eight tells the two apart.
    for (const auto& p : after) {
        if (p.marker() && p.at - resumed < 200ms) {
            ++burst;
        }
    }
    EXPECT_LE(burst, 8);

    // Parameter sets go out right ahead of each key frame, without a pause.
    int key_frames = 0;
    // The bound is written as i + 2 so that a short list does not make the unsigned size wrap
    // around, and so that the packet after the current one always exists.
    for (size_t i = 0; i + 2 < packets.size(); ++i) {
        // The low five bits of the first byte give the H.264 unit type. The ones met here are 7
        // for a sequence parameter set, 8 for a picture parameter set, 6 for an SEI, 5 for a key
        // picture and 28 for a fragment.
        const uint8_t nal = packets[i].payload()[0] & 0x1F;
        if (nal != 7) {
            continue;
        }
        EXPECT_EQ(packets[i + 1].payload()[0] & 0x1F, 8);
        // The key frame follows (an SEI may come first).
        size_t k = i + 2;
        while (k < packets.size() && (packets[k].payload()[0] & 0x1F) == 6) {
            ++k;
        }
        ASSERT_LT(k, packets.size());
        const uint8_t next = packets[k].payload()[0] & 0x1F;
        // A large key picture is sent in fragments whose first byte says 28, and the real type is
        // then in the low five bits of the second byte. A small one fits in a single packet and
        // shows its type directly.
        const uint8_t idr = next == 28 ? (packets[k].payload()[1] & 0x1F) : next;
        EXPECT_EQ(idr, 5);
        EXPECT_LT(packets[k].at - packets[i].at, 10ms);
        ++key_frames;
    }
    // One key frame for each 25 of the 100 frames. The count also keeps the loop from passing
    // without having found a parameter set.
    EXPECT_EQ(key_frames, 4);
    EXPECT_EQ(d->stop(SIGTERM), 0);
}

struct PaceCase {
    const char* name;
    // Elements to be placed inside the video element after the codec, because config_xml has no
    // field for them.
    const char* video_extra;
};

class PaceTest : public FilePushTest, public ::testing::WithParamInterface<PaceCase> { };

// The file's own timing paces what is sent, whatever rate is configured: the
// configured rate is what an encoder is told, not how fast the file plays.
TEST_P(PaceTest, AFilePlaysAtItsOwnRate)
{
    const std::string path = clip("pace25.mp4", "-c:v libx264 -pix_fmt yuv420p", "", 50);
    const int port = vxtest::free_port(true);
    vxtest::UdpCapture cap(port);
    std::string config = config_xml({ { path, "UDP", port, port + 2, "H264", "" } }, 1);
    const std::string video_end = "</codec></video>";
    // The search text is 16 characters long, and its last 8 are the closing video tag. Going to
    // its end and back by 8 lands just after the codec element, so the extra elements end up
    // inside the video element.
    config.insert(config.find(video_end) + video_end.size() - 8, GetParam().video_extra);
    auto d = start(config);
    ASSERT_TRUE(wait_pusher_end(15s)) << log();
    EXPECT_EQ(d->stop(SIGTERM), 0);

    const auto gaps = frame_gaps_ms(cap.packets());
    ASSERT_GE(gaps.size(), 40u) << log();
    const double mean = std::accumulate(gaps.begin(), gaps.end(), 0.0) / static_cast<double>(gaps.size());
    // The clip is 25 frames a second, so 40 ms is expected. Following the configuration would give
    // about 33 ms at 30 and 1 ms at 1000, both outside the 35 to 45 ms accepted here.
    EXPECT_NEAR(mean, 40.0, 5.0);
}

// The last case asks for 80x60 from a 160x120 clip, so the pictures have to be scaled and encoded
// again; the other two leave the size as it is.
INSTANTIATE_TEST_SUITE_P(ConfiguredRates, PaceTest,
    ::testing::Values(PaceCase { "PassThroughAt30", "<framerate>30</framerate>" },
        PaceCase { "PassThroughAt1000", "<framerate>1000</framerate>" },
        PaceCase { "TranscodedAt30", "<framerate>30</framerate><width>80</width><height>60</height>" }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FilePushTest, AFileThatIsNotThereYetIsTriedUntilItIsThenSaidOnce)
{
    const std::string later = dir.file("later.mp4");
    const int port = vxtest::free_port(true);
    vxtest::UdpCapture cap(port);
    // The file does not exist yet. The retry interval of 1 s fits several attempts into the wait
    // below, and -1 passes keep the pusher from ending once the file is found.
    auto d = start(config_xml({ { later, "UDP", port, port + 2, "H264", "" } }, -1, 1));

    // Several attempts go by; the failure is told once, in the log and on
    // the terminal.
    std::this_thread::sleep_for(3500ms);
    EXPECT_EQ(cap.count(), 0u);
    // Counts the places where the text occurs, so that the checks can ask for exactly one. Looking
    // only for its presence would not notice a message repeated at each attempt.
    const auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(count(log(), "later.mp4 open failed"), 1u) << log();
    EXPECT_EQ(count(out(), "later.mp4 open failed!!!"), 1u) << out();
    EXPECT_NE(log().find("trying again every 1 s"), std::string::npos) << log();

    // The file turns up (written elsewhere, then moved into place).
    const std::string staged = clip("staged.mp4", "-c:v libx264 -pix_fmt yuv420p");
    // A rename within one directory happens in a single step, so an attempt sees either no file or
    // the complete one, never a clip that is half written.
    ASSERT_EQ(std::rename(staged.c_str(), later.c_str()), 0);
    ASSERT_TRUE(vxtest::wait_until([&] { return cap.count() > 10; }, 10s)) << log();
    EXPECT_NE(log().find("is up again"), std::string::npos) << log();
    EXPECT_NE(out().find("start pusher"), std::string::npos);
    EXPECT_EQ(d->stop(SIGTERM), 0);
}

struct SilenceCase {
    const char* codec;
    int pt;
    // The code for silence differs between the two laws and is 0 in neither: 0xFF stands for zero
    // in mu-law, and 0xD5 is the smallest step in A-law.
    uint8_t byte;
    const char* ffmpeg_format;
};

class SilenceTest : public FilePushTest, public ::testing::WithParamInterface<SilenceCase> { };

TEST_P(SilenceTest, ConfiguredAudioMissingFromTheFileIsSentAsSilence)
{
    const SilenceCase& c = GetParam();
    const std::string path = dir.file("video-only.mp4");
    ASSERT_TRUE(vxtest::ffmpeg("-f lavfi -i testsrc2=size=160x120:rate=25 -frames:v 75 -c:v libx264 -pix_fmt "
                               "yuv420p '"
        + path + "'"));
    const int vport = vxtest::free_port(true);
    const int aport = vxtest::free_port(true);
    vxtest::UdpCapture video(vport);
    vxtest::UdpCapture audio(aport);

    auto d = start(config_xml({ { path, "UDP", vport, aport, "H264", c.codec } }, 1));
    // The pusher is expected to end with the video although silence could be made forever, so the
    // file's length also limits the audio.
    ASSERT_TRUE(wait_pusher_end(15s)) << log();
    EXPECT_EQ(d->stop(SIGTERM), 0);

    const auto packets = audio.packets();
    // 3 s of video: about 23 frames of 1024 samples at 8 kHz.
    ASSERT_GE(packets.size(), 18u);
    // The exact figure is 3 x 8000 / 1024, about 23.4 frames. The margin on both sides covers how
    // the start and the end fall.
    ASSERT_LE(packets.size(), 28u);
    std::string raw;
    for (size_t i = 0; i < packets.size(); ++i) {
        const auto& p = packets[i];
        EXPECT_EQ(p.pt(), c.pt);
        ASSERT_EQ(p.payload_size(), 1024u);
        // Each byte is checked, so a frame only partly filled with silence fails too.
        EXPECT_TRUE(std::all_of(p.payload(), p.payload() + 1024, [&](uint8_t b) { return b == c.byte; }));
        if (i > 0) {
            // One byte is one sample here, so the timestamp moves by the payload size, and the
            // sequence number goes up by one with its wrap handled by the cast.
            EXPECT_EQ(p.ts() - packets[i - 1].ts(), 1024u);
            EXPECT_EQ(static_cast<uint16_t>(p.seq() - packets[i - 1].seq()), 1);
        }
        raw.append(reinterpret_cast<const char*>(p.payload()), p.payload_size());
    }
    // One frame per 1024 samples: 128 ms apart on average.
    const double span = std::chrono::duration<double, std::milli>(packets.back().at - packets.front().at).count();
    EXPECT_NEAR(span / static_cast<double>(packets.size() - 1), 128.0, 15.0);

    // A real decoder hears silence.
    vxtest::write_file(dir.file("audio.raw"), raw);
    // The raw file has no header, so the format, rate and channel count have to be given. The
    // statistics are printed on stderr and are folded into the output.
    const std::string stats = vxtest::shell(std::string("ffmpeg -nostdin -hide_banner -f ") + c.ffmpeg_format
        + " -ar 8000 -ac 1 -i '" + dir.file("audio.raw") + "' -af astats -f null - 2>&1");
    // A-law has no exact zero: its quietest code is 8 of 32768 (-72 dB).
    const auto at = stats.rfind("Peak level dB: ");
    // astats reports each channel first and the overall figures last, so the search runs from the
    // end. The label is 15 characters long, which is the offset used below to reach the number.
    ASSERT_NE(at, std::string::npos) << stats;
    const std::string level = stats.substr(at + 15, 8);
    EXPECT_TRUE(level.rfind("-inf", 0) == 0 || std::stod(level) < -70.0) << level;
}

INSTANTIATE_TEST_SUITE_P(G711, SilenceTest,
    ::testing::Values(SilenceCase { "G711A", 8, 0xD5, "alaw" }, SilenceCase { "G711U", 0, 0xFF, "mulaw" }),
    [](const auto& info) { return std::string(info.param.codec); });

TEST_F(FilePushTest, ALostTcpReceiverIsReconnectedWithANewIdentity)
{
    const std::string path = clip("loop.mp4", "-c:v libx264 -pix_fmt yuv420p");
    const int vport = vxtest::free_port();
    vxtest::InterleaveServer server(vport);

    auto d = start(config_xml({ { path, "TCP", vport, vport + 1, "H264", "" } }, -1, 1));
    std::vector<uint32_t> ssrcs;
    for (int round = 0; round < 3; ++round) {
        // The packet total runs on across connections, so each round asks for 20 more than the
        // last: over 20, 40 and then 60. The connection count is checked with it, so the packets
        // cannot all come from an earlier round.
        ASSERT_TRUE(vxtest::wait_until(
            [&] { return server.connections() == round + 1 && server.packets().size() > static_cast<size_t>(20 * (round + 1)); }, 10s))
            << "round " << round << "\n"
            << log();
        ssrcs.push_back(server.packets().back().ssrc());
        // The SSRC was read just before this, while the connection was still the current one.
        // After the drop the next round needs a fresh connection to go on.
        server.drop_connection();
        // Nothing more arrives until the agent has been rebuilt.
        std::this_thread::sleep_for(200ms);
    }
    // A receiver tells streams apart by SSRC, so a new one keeps the restarted sequence numbers
    // and timestamps from being taken as a continuation of the old stream.
    EXPECT_NE(ssrcs[0], ssrcs[1]);
    EXPECT_NE(ssrcs[1], ssrcs[2]);
    const std::string text = log();
    EXPECT_NE(text.find("rtsp_pusher_reconn, enter"), std::string::npos);
    EXPECT_NE(text.find("rtp_tcp_tx"), std::string::npos) << "the send failure is logged";
    EXPECT_EQ(d->stop(SIGTERM), 0);
}

TEST_F(FilePushTest, APusherWhoseFileEndedStaysDownWhileTheOtherRuns)
{
    const std::string once = clip("once.mp4", "-c:v libx264 -pix_fmt yuv420p");
    const std::string other = clip("other.mkv", "-c:v libx264 -pix_fmt yuv420p");
    const int vport1 = vxtest::free_port();
    const int vport2 = vxtest::free_port(true);
    vxtest::InterleaveServer server(vport1);
    vxtest::UdpCapture cap(vport2);

    // loop_nums applies to both; the first ends after two passes (2 s).
    auto d = start(config_xml({ { once, "TCP", vport1, vport1 + 1, "H264", "" },
                                  { other, "UDP", vport2, vport2 + 2, "H264", "" } },
        2, 1));
    ASSERT_TRUE(wait_pusher_end(10s)) << log();
    // Taken once the first pusher has ended; any packet beyond this count would mean that it had
    // started again.
    const size_t tcp_packets = server.packets().size();
    // Well over the reconnect interval of 1 s, so a pusher that was wrongly rebuilt would have had
    // time to connect and send.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(server.connections(), 1) << "a file that has played all its passes is not reconnected";
    EXPECT_EQ(server.packets().size(), tcp_packets);
    // Two passes hold 50 pictures, and parameter sets are sent as well, so a second pusher that
    // played to its end goes beyond 50 packets.
    EXPECT_GT(cap.count(), 50u) << "the second pusher ran beside the first";
    EXPECT_EQ(d->stop(SIGTERM), 0);
}

} // namespace

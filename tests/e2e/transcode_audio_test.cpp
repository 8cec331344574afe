// File audio is always decoded and encoded again into the configured codec.
// A clip carrying a 1 kHz tone in AAC is pushed with each audio codec as
// plain RTP and published to an RTSP server; a real receiver (ffmpeg, told
// about the stream only through an SDP) decodes what arrived, and the tone,
// the duration and the RTP timestamps are measured.

#include "support/daemon_fixture.h"
#include "support/audio_checks.h"
#include "support/media_tools.h"
#include "support/rtsp_test_server.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using vxtest::Daemon;
using vxtest::RtpPacket;
using vxtest::TempDir;

namespace {

constexpr double kToneHz = 1000.0;
constexpr double kToneAmplitude = 0.5; // of full scale
// 141 AAC frames at 48 kHz, and a whole number of the tone's periods: the
// file's audio carries no end padding and one pass joins the next without a
// seam.
constexpr double kClipSeconds = 3.008;
const std::string kAacFmtpPrefix
    = "streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;config=";

// One configured audio codec and what a receiver of it must be told and gets.
struct AudioCase {
    const char* name;
    const char* codec; // configuration word
    int samplerate;    // configured
    int channels;      // configured
    int bitrate;       // configured kbit/s, 0 for none
    int pt;
    std::string rtpmap; // encoding/clock[/channels] for the receiver's SDP
    int rtp_clock;
    int decoded_rate;
    int decoded_channels;
    double codec_delay_s; // encoder priming that a bare RTP receiver cannot trim
    double min_tone_share; // of every 100 ms window's energy
    int loops = 1;
};

void PrintTo(const AudioCase& c, std::ostream* os) { *os << c.name; }

bool is_aac(const AudioCase& c) { return std::string(c.codec) == "AAC"; }

// Samples, at the RTP clock, that one RTP payload of the case's codec covers;
// AAC access units are counted per frame instead.
int payload_ticks(const AudioCase& c, const RtpPacket& p)
{
    const std::string codec = c.codec;
    const int bytes = static_cast<int>(p.payload_size());
    if (codec == "G711A" || codec == "G711U") {
        return bytes / c.channels;
    }
    if (codec == "G726") {
        const int kbit = c.bitrate > 0 ? c.bitrate : 16;
        return bytes * 8 / (kbit / 8);
    }
    if (codec == "G722") {
        // Two 16 kHz samples per byte; the RTP clock runs at 8 kHz.
        return bytes;
    }
    if (codec == "OPUS") {
        return vxtest::opus_packet_samples(p.payload(), p.payload_size());
    }
    return 1024; // AAC LC
}

struct RtpFrame {
    uint32_t ts = 0;
    int ticks = 0;
    int au_size = 0;  // AAC: as its AU header states
    int au_bytes = 0; // AAC: as carried
};

// Packets grouped into frames (a frame ends with the marker), checking on the
// way that each frame's packets share one timestamp.
std::vector<RtpFrame> frames_of(const AudioCase& c, const std::vector<RtpPacket>& packets)
{
    std::vector<RtpFrame> frames;
    bool open = false;
    for (const auto& p : packets) {
        if (!open) {
            frames.push_back({ p.ts(), 0, 0, 0 });
            open = true;
        }
        EXPECT_EQ(p.ts(), frames.back().ts) << "packets of one frame carry one timestamp";
        if (is_aac(c)) {
            // RFC 3640 AAC-hbr: a 16-bit AU-headers-length of 16, then one
            // AU header whose 13-bit size is the whole access unit's.
            frames.back().ticks = 1024;
            frames.back().au_bytes += p.payload_size() >= 4 ? static_cast<int>(p.payload_size()) - 4 : 0;
            if (p.payload_size() >= 4) {
                EXPECT_EQ(p.payload()[0] << 8 | p.payload()[1], 16);
                frames.back().au_size = (p.payload()[2] << 8 | p.payload()[3]) >> 3;
            }
            if (p.marker()) {
                EXPECT_EQ(frames.back().au_size, frames.back().au_bytes) << "AU header of frame " << frames.size();
            }
        } else {
            frames.back().ticks += payload_ticks(c, p);
        }
        open = !p.marker();
    }
    return frames;
}

// The RTP side: one stream, in sequence, its timestamps advancing by the
// samples each frame covers at the codec's RTP clock. Returns the largest
// frame in seconds.
double check_rtp(const AudioCase& c, const std::vector<RtpPacket>& packets)
{
    if (packets.empty()) {
        ADD_FAILURE() << "no audio packets";
        return 0;
    }
    for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].pt(), c.pt);
        EXPECT_EQ(packets[i].ssrc(), packets[0].ssrc());
        EXPECT_LE(packets[i].payload_size(), 1422u);
        if (i > 0) {
            EXPECT_EQ(static_cast<uint16_t>(packets[i].seq() - packets[i - 1].seq()), 1) << "packet " << i;
        }
    }
    const auto frames = frames_of(c, packets);
    int largest = 0;
    int wrong = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_GT(frames[i].ticks, 0) << "frame " << i;
        largest = std::max(largest, frames[i].ticks);
        if (i + 1 < frames.size() && frames[i + 1].ts - frames[i].ts != static_cast<uint32_t>(frames[i].ticks)) {
            if (wrong++ < 3) {
                ADD_FAILURE() << "frame " << i << " covers " << frames[i].ticks << " samples at " << c.rtp_clock
                              << " Hz, but the next timestamp advances by " << frames[i + 1].ts - frames[i].ts;
            }
        }
    }
    EXPECT_EQ(wrong, 0) << "of " << frames.size() << " frames";
    return static_cast<double>(largest) / c.rtp_clock;
}

// The decoded side: format, duration and the tone on every channel.
void check_decoded(const AudioCase& c, const std::optional<vxtest::Pcm>& pcm, double file_seconds, double frame_s,
    const std::string& receiver_log)
{
    ASSERT_TRUE(pcm.has_value()) << "nothing decoded\n" << receiver_log;
    EXPECT_EQ(pcm->rate, c.decoded_rate);
    EXPECT_EQ(pcm->channels, c.decoded_channels);

    // Each pass may lose the samples short of a whole codec frame at its
    // end; the encoder's priming shows up as extra samples at the start
    // while its last frame stays behind in the encoder at the end; the
    // resamplers add a few milliseconds of filter delay.
    const double expected = file_seconds * c.loops;
    const double tolerance = frame_s * c.loops + c.codec_delay_s + 0.01;
    EXPECT_NEAR(pcm->seconds(), expected, tolerance) << "frame " << frame_s << " s\n" << receiver_log;

    for (int ch = 0; ch < pcm->channels; ++ch) {
        const auto tone = vxtest::analyse_tone(*pcm, ch, kToneHz, 0.25);
        SCOPED_TRACE("channel " + std::to_string(ch));
        ASSERT_GE(tone.windows, 5);
        EXPECT_NEAR(tone.peak_hz, kToneHz, 5.0);
        EXPECT_GE(tone.min_fraction, c.min_tone_share) << "mean " << tone.mean_fraction;
        const double source_rms = kToneAmplitude / std::sqrt(2.0) * 32768.0;
        EXPECT_GT(tone.rms, source_rms / 2) << "the tone lost its level";
        EXPECT_LT(tone.rms, source_rms * 2);
    }
}

// Neither the decoder nor the encoder of the daemon complained.
void expect_clean_codec_log(const std::string& log)
{
    for (const char* text : { "error encoding audio frame", "error sending the frame to the encoder",
             "error submitting the packet to the decoder", "error during decoding", "setAudioFormat failed",
             "avcodec_thread_open failed", "audio buffer full" }) {
        EXPECT_EQ(log.find(text), std::string::npos) << text;
    }
}

std::string receiver_sdp(int port, int pt, const std::vector<std::string>& attributes)
{
    std::ostringstream s;
    s << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=audio\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
      << "m=audio " << port << " RTP/AVP " << pt << "\r\n";
    for (const auto& a : attributes) {
        s << a << "\r\n";
    }
    return s.str();
}

// An even port whose odd neighbour (RTCP) is free too.
int free_rtp_port()
{
    for (int i = 0; i < 20; ++i) {
        const int port = vxtest::free_port(true) & ~1;
        if (!vxtest::udp_port_in_use(port) && !vxtest::udp_port_in_use(port + 1)) {
            return port;
        }
    }
    return vxtest::free_port(true) & ~1;
}

class TranscodeAudioTest : public vxtest::DaemonFixture {
protected:
    static void SetUpTestSuite()
    {
        clip_dir = new TempDir;
        clip_path = clip_dir->file("tone.mp4");
        // H.264 video beside AAC 48 kHz stereo carrying the tone in both channels.
        const std::string tone = std::to_string(kToneAmplitude) + "*sin(2*PI*" + std::to_string(kToneHz) + "*t)";
        clip_ok = vxtest::ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i 'aevalsrc=" + tone + "|"
            + tone + ":s=48000:n=1024:d=" + std::to_string(kClipSeconds) + "' -map 0:v -map 1:a -t "
            + std::to_string(kClipSeconds) + " -c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p -c:a aac -b:a 128k '"
            + clip_path + "'");
        const std::string d = vxtest::shell("ffprobe -v error -select_streams a:0 -show_entries stream=duration "
                                            "-of csv=p=0 '"
            + clip_path + "'");
        clip_audio_seconds = std::atof(d.c_str());
    }
    static void TearDownTestSuite()
    {
        delete clip_dir;
        clip_dir = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(clip_ok) << "could not make the clip";
        ASSERT_NEAR(clip_audio_seconds, kClipSeconds, 0.001);
        DaemonFixture::SetUp();
    }

    std::string audio_xml(const AudioCase& c) const
    {
        std::string x = "<audio><codec>" + std::string(c.codec) + "</codec><samplerate>"
            + std::to_string(c.samplerate) + "</samplerate><channels>" + std::to_string(c.channels) + "</channels>";
        if (c.bitrate > 0) {
            x += "<bitrate>" + std::to_string(c.bitrate) + "</bitrate>";
        }
        return x + "</audio>";
    }

    std::string config_xml(const AudioCase& c, const std::string& transfer) const
    {
        return "<config><log_enable>1</log_enable><log_level>1</log_level><loop_nums>" + std::to_string(c.loops)
            + "</loop_nums><reconn_interval>1</reconn_interval><pusher><src>" + clip_path + "</src><transfer>"
            + transfer + "</transfer><video><codec>H264</codec></video>" + audio_xml(c) + "</pusher></config>";
    }

    std::chrono::milliseconds play_time(const AudioCase& c) const
    {
        return std::chrono::milliseconds(static_cast<int>(kClipSeconds * 1000) * c.loops + 10000);
    }

    static TempDir* clip_dir;
    static std::string clip_path;
    static bool clip_ok;
    static double clip_audio_seconds;
};

TempDir* TranscodeAudioTest::clip_dir = nullptr;
std::string TranscodeAudioTest::clip_path;
bool TranscodeAudioTest::clip_ok = false;
double TranscodeAudioTest::clip_audio_seconds = 0;

std::string aac_fmtp(int rate, int channels) { return kAacFmtpPrefix + vxtest::aac_lc_config_hex(rate, channels); }

// ---------------------------------------------------------------------------
// Plain RTP over UDP: the receiver is told what a user would configure it
// with for each codec.

class UdpAudioTest : public TranscodeAudioTest, public ::testing::WithParamInterface<AudioCase> { };

TEST_P(UdpAudioTest, TheToneArrivesIntactWithSampleExactTimestamps)
{
    const AudioCase& c = GetParam();
    const int rx_port = free_rtp_port();
    TempDir rx;
    std::vector<std::string> attrs { "a=rtpmap:" + std::to_string(c.pt) + " " + c.rtpmap };
    if (is_aac(c)) {
        attrs.push_back("a=fmtp:" + std::to_string(c.pt) + " " + aac_fmtp(c.samplerate, c.channels));
    }
    vxtest::SdpAudioReceiver receiver(rx.path(), receiver_sdp(rx_port, c.pt, attrs));
    ASSERT_TRUE(receiver.wait_listening(rx_port)) << receiver.log();

    const int vport = vxtest::free_port(true);
    const int aport = vxtest::free_port(true);
    vxtest::UdpCapture video(vport);
    vxtest::UdpCapture audio(aport, rx_port);
    auto d = start(config_xml(c,
        "<mode>UDP</mode><ip>127.0.0.1</ip><vport>" + std::to_string(vport) + "</vport><aport>"
            + std::to_string(aport) + "</aport>"));
    ASSERT_TRUE(wait_pusher_end(play_time(c))) << out() << log();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(d->stop(SIGTERM), 0);

    const auto packets = audio.packets();
    ASSERT_FALSE(packets.empty()) << log();
    EXPECT_GT(video.count(), 0u) << "video goes out beside the audio";
    const double frame_s = check_rtp(c, packets);
    const auto pcm = receiver.finish(rx_port, packets.back().ssrc());
    check_decoded(c, pcm, clip_audio_seconds, frame_s, receiver.log());
    expect_clean_codec_log(log());
}

INSTANTIATE_TEST_SUITE_P(Codecs, UdpAudioTest,
    ::testing::Values(
        AudioCase { "G711A", "G711A", 8000, 1, 0, 8, "PCMA/8000", 8000, 8000, 1, 0.0, 0.99 },
        AudioCase { "G711U", "G711U", 8000, 1, 0, 0, "PCMU/8000", 8000, 8000, 1, 0.0, 0.99 },
        AudioCase { "G711UTwoPasses", "G711U", 8000, 1, 0, 0, "PCMU/8000", 8000, 8000, 1, 0.0, 0.99, 2 },
        AudioCase { "G726At32k", "G726", 8000, 1, 32, 97, "G726-32/8000", 8000, 8000, 1, 0.0, 0.99 },
        AudioCase { "AacStereo44k", "AAC", 44100, 2, 0, 97, "MPEG4-GENERIC/44100/2", 44100, 44100, 2,
            1024.0 / 44100, 0.99 },
        AudioCase { "G722", "G722", 16000, 1, 0, 9, "G722/8000", 8000, 16000, 1, 0.0, 0.99 },
        AudioCase { "Opus", "OPUS", 48000, 2, 0, 97, "opus/48000/2", 48000, 48000, 2, 0.0065, 0.99 }),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// RTSP publishing: the receiver gets exactly the rtpmap and fmtp lines that
// were announced.

struct AnnouncedAudio {
    std::string media_line;
    std::vector<std::string> attributes; // rtpmap and fmtp, as announced
    std::string rtpmap;
    std::string fmtp;
};

AnnouncedAudio announced_audio(const std::string& sdp)
{
    AnnouncedAudio a;
    std::istringstream in(sdp);
    std::string line;
    bool audio = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.rfind("m=", 0) == 0) {
            audio = line.rfind("m=audio ", 0) == 0;
            if (audio) {
                a.media_line = line;
            }
            continue;
        }
        if (!audio) {
            continue;
        }
        if (line.rfind("a=rtpmap:", 0) == 0) {
            a.rtpmap = line;
            a.attributes.push_back(line);
        } else if (line.rfind("a=fmtp:", 0) == 0) {
            a.fmtp = line;
            a.attributes.push_back(line);
        }
    }
    return a;
}

std::string fmtp_value(const std::string& fmtp, const std::string& key)
{
    const size_t at = fmtp.find(key + "=");
    if (at == std::string::npos) {
        return "";
    }
    const size_t from = at + key.size() + 1;
    return fmtp.substr(from, fmtp.find_first_of("; ", from) - from);
}

class RtspAudioTest : public TranscodeAudioTest, public ::testing::WithParamInterface<AudioCase> { };

TEST_P(RtspAudioTest, TheAnnouncedDescriptionDecodesWhatIsSent)
{
    const AudioCase& c = GetParam();
    vxtest::RecordingRtspServer server(vxtest::free_port());
    auto d = start(config_xml(c, "<mode>RTSP</mode><rtspurl>" + server.url() + "</rtspurl>"));
    ASSERT_TRUE(wait_pusher_end(play_time(c))) << out() << log();
    EXPECT_EQ(d->stop(SIGTERM), 0);

    const auto a = announced_audio(server.announced_sdp());
    const std::string pt = std::to_string(c.pt);
    EXPECT_EQ(a.media_line, "m=audio 0 RTP/AVP " + pt) << server.announced_sdp();
    EXPECT_EQ(a.rtpmap, "a=rtpmap:" + pt + " " + c.rtpmap);
    if (is_aac(c)) {
        EXPECT_EQ(a.fmtp.rfind("a=fmtp:" + pt + " " + kAacFmtpPrefix, 0), 0u) << a.fmtp;
        const auto asc = vxtest::parse_audio_specific_config(fmtp_value(a.fmtp, "config"));
        ASSERT_TRUE(asc.has_value()) << a.fmtp;
        EXPECT_EQ(asc->object_type, 2) << "AAC LC";
        EXPECT_EQ(asc->rate, c.rtp_clock) << "the config's rate is the announced clock";
        EXPECT_EQ(asc->channels, c.decoded_channels);
    } else {
        EXPECT_EQ(a.fmtp, "") << "only AAC needs an fmtp line";
    }

    std::vector<RtpPacket> packets;
    for (const auto& p : server.packets()) {
        if (p.channel == 2) {
            packets.push_back(p);
        }
    }
    ASSERT_FALSE(packets.empty()) << log();
    const double frame_s = check_rtp(c, packets);

    // Replay what was published to a receiver that knows only the announcement.
    const int rx_port = free_rtp_port();
    TempDir rx;
    vxtest::SdpAudioReceiver receiver(rx.path(), receiver_sdp(rx_port, c.pt, a.attributes));
    ASSERT_TRUE(receiver.wait_listening(rx_port)) << receiver.log();
    vxtest::send_datagrams(rx_port, packets, 500us);
    const auto pcm = receiver.finish(rx_port, packets.back().ssrc());
    check_decoded(c, pcm, clip_audio_seconds, frame_s, receiver.log());
    expect_clean_codec_log(log());
}

INSTANTIATE_TEST_SUITE_P(Codecs, RtspAudioTest,
    ::testing::Values(
        AudioCase { "G711A", "G711A", 8000, 1, 0, 8, "PCMA/8000/1", 8000, 8000, 1, 0.0, 0.99 },
        AudioCase { "G711U", "G711U", 8000, 1, 0, 0, "PCMU/8000/1", 8000, 8000, 1, 0.0, 0.99 },
        AudioCase { "G726Default", "G726", 8000, 1, 0, 97, "G726-16/8000/1", 8000, 8000, 1, 0.0, 0.98 },
        // Five-bit code words straddle the octets: only the right packing decodes.
        AudioCase { "G726At40k", "G726", 8000, 1, 40, 97, "G726-40/8000/1", 8000, 8000, 1, 0.0, 0.99 },
        AudioCase { "AacMono48k", "AAC", 48000, 1, 0, 97, "MPEG4-GENERIC/48000/1", 48000, 48000, 1,
            1024.0 / 48000, 0.99 },
        AudioCase { "G722", "G722", 16000, 1, 0, 9, "G722/8000", 8000, 16000, 1, 0.0, 0.99 },
        AudioCase { "Opus", "OPUS", 48000, 2, 0, 97, "opus/48000/2", 48000, 48000, 2, 0.0065, 0.99 }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

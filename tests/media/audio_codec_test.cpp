// Audio decoder and encoder: a 1 kHz tone decoded from an AAC file, encoded
// to every audio codec, decoded again by the ffmpeg tool (or by the decoder
// itself for Opus) and checked for length and pitch; the sample buffer's
// overflow rule; ADTS splitting.

#include "media/audio_decoder.h"
#include "media/audio_encoder/adts.h"
#include "media/audio_encoder/audio_encoder.h"
#include "support/log_capture.h"
#include "support/media_tools.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

// These describe the source tone. The ffmpeg command in SetUpTestSuite() spells out the same rate,
// channel count and frequency as text, so both places have to change together.
constexpr int kSrcRate = 44100;
constexpr int kSrcChannels = 2;
constexpr double kToneHz = 1000.0;

// Decoded audio with its format. samples counts the values of all channels together: two seconds
// of 44.1 kHz stereo are 176400 samples but 88200 frames. An object that received nothing has zero
// channels and rate, and the two guards keep it from dividing by them.
struct Pcm {
    int rate = 0;
    int channels = 0;
    std::vector<int16_t> samples; // interleaved
    size_t frames() const { return channels ? samples.size() / channels : 0; }
    double seconds() const { return rate ? static_cast<double>(frames()) / rate : 0; }
};

void append_frame(Pcm& pcm, const AVFrame* f)
{
    // In this packed format all channels lie interleaved in data[0]; a planar frame would need one
    // pointer per channel, so any other format stops the function here.
    ASSERT_EQ(f->format, AV_SAMPLE_FMT_S16);
    pcm.rate = f->sample_rate;
    pcm.channels = f->ch_layout.nb_channels;
    const auto* p = reinterpret_cast<const int16_t*>(f->data[0]);
    // nb_samples counts per channel, so a stereo frame of 1024 holds 2048 values.
    pcm.samples.insert(pcm.samples.end(), p, p + static_cast<size_t>(f->nb_samples) * pcm.channels);
}

// Fits append_frame() to the decoder's callback: `user` has to be the Pcm given to setCallback(),
// and it must outlive the decoding.
void collect_pcm(AVFrame* f, void* user)
{
    append_frame(*static_cast<Pcm*>(user), f);
}

// Share of the signal's energy that lies at `hz` (1.0 for a pure tone),
// over one second from the middle of the first channel.
double tone_share(const Pcm& pcm, double hz)
{
    const size_t n = static_cast<size_t>(pcm.rate);
    // Above two seconds the window moves to the middle, away from a codec's start and end: three
    // seconds at 44100 Hz start at (132300 - 44100) / 2 = 44100. At two seconds or less it starts
    // at frame 0.
    const size_t start = pcm.frames() > 2 * n ? (pcm.frames() - n) / 2 : 0;
    // Less than one second of audio counts as no tone, which fails the checks for a minimum share.
    if (pcm.frames() < start + n) {
        return 0;
    }
    // The Goertzel recurrence: it yields the power of one frequency without a full transform. Over
    // exactly one second the bins lie 1 Hz apart, so a whole number of hertz falls on a bin and
    // does not leak into its neighbours.
    const double w = 2.0 * M_PI * hz / pcm.rate;
    const double coeff = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0, energy = 0;
    for (size_t i = 0; i < n; i++) {
        // Stepping by the channel count stays in the first channel of the interleaved data.
        const double x = pcm.samples[(start + i) * pcm.channels];
        energy += x * x;
        const double s0 = x + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    // Scales a pure tone to 1. With amplitude A the power is (A * n / 2)^2 and the energy A^2 * n
    // / 2, so 2 * power / n / energy gives 1. Silence has no energy and returns 0 instead of
    // dividing by it.
    return energy > 0 ? 2.0 * power / n / energy : 0;
}

// Level over all channels. tone_share() is a ratio and would accept a tone that is nearly silent,
// so the round trip checks this as well.
double rms(const Pcm& pcm)
{
    double e = 0;
    for (const int16_t v : pcm.samples) {
        e += static_cast<double>(v) * v;
    }
    return pcm.samples.empty() ? 0 : std::sqrt(e / pcm.samples.size());
}

// Entry i of both vectors describes the same packet.
struct Packets {
    std::vector<std::vector<uint8_t>> data;
    std::vector<int> samples;
};

// Copies the bytes during the callback, so the collected packets do not depend on how long the
// encoder keeps its buffer.
void collect_packet(uint8_t* data, int size, int samples, void* user)
{
    auto* p = static_cast<Packets*>(user);
    p->data.emplace_back(data, data + size);
    p->samples.push_back(samples);
}

// Reads every packet of the file's audio stream.
std::vector<std::vector<uint8_t>> read_packets(const std::string& path, AVCodecID* codec)
{
    std::vector<std::vector<uint8_t>> out;
    AVFormatContext* fmt = nullptr;
    // A file that cannot be opened gives an empty list and leaves *codec as the caller set it; the
    // first decoder test asserts on both.
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) {
        return out;
    }
    avformat_find_stream_info(fmt, nullptr);
    const int index = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index >= 0) {
        *codec = fmt->streams[index]->codecpar->codec_id;
        AVPacket* pkt = av_packet_alloc();
        // The bound ends the loop even if reading were to keep succeeding.
        for (int i = 0; i < 100000 && av_read_frame(fmt, pkt) >= 0; i++) {
            if (pkt->stream_index == index) {
                out.emplace_back(pkt->data, pkt->data + pkt->size);
            }
            // Done for packets of other streams too, before the next read reuses the packet. The
            // wanted bytes have been copied out by then.
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
    }
    avformat_close_input(&fmt);
    return out;
}

// ADTS header for one AAC LC access unit, from the AudioSpecificConfig.
std::vector<uint8_t> adts_header(const uint8_t* asc, size_t unitSize)
{
    // The config packs 5 bits of object type, 4 bits of rate index and 4 bits of channels, so the
    // index straddles both bytes. For 0x12 0x10 the object is 2, the index (2 << 1) | 0 = 4 and
    // the channel count 2.
    const int object = asc[0] >> 3;
    const int freqIndex = ((asc[0] & 7) << 1) | (asc[1] >> 7);
    const int channels = (asc[1] >> 3) & 0xF;
    // The length field counts the 7 header bytes too: a 3-byte unit is written as 10.
    const size_t len = unitSize + 7;
    // The object type is stored less one. The 13-bit length is spread over three bytes: 10 becomes
    // 0 in the low bits of the fourth byte, 1 in the fifth, and 2 in the top three bits of the
    // sixth, which makes it 0x5F.
    return {0xFF, 0xF1, static_cast<uint8_t>(((object - 1) << 6) | (freqIndex << 2) | (channels >> 2)),
        static_cast<uint8_t>(((channels & 3) << 6) | (len >> 11)), static_cast<uint8_t>((len >> 3) & 0xFF),
        static_cast<uint8_t>(((len & 7) << 5) | 0x1F), 0xFC};
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Reads headerless mono samples. The file does not carry its own rate, so the caller must pass the
// one given to ffmpeg. An odd last byte would be dropped by the division.
Pcm read_s16(const std::string& path, int rate)
{
    Pcm pcm;
    pcm.rate = rate;
    pcm.channels = 1;
    const std::string raw = vxtest::read_file(path);
    pcm.samples.resize(raw.size() / 2);
    std::memcpy(pcm.samples.data(), raw.data(), pcm.samples.size() * 2);
    return pcm;
}

// Shares one encoded source among the tests. Setup makes the tone with ffmpeg and keeps its
// packets in static members; tests only read them. AudioRoundTrip inherits this, and as a suite of
// its own it runs setup and teardown again, which is why setup allocates new objects rather than
// reusing old ones.
class AudioCodecTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new vxtest::TempDir();
        const std::string file = dir->file("tone.aac");
        ASSERT_TRUE(vxtest::ffmpeg("-f lavfi -i sine=frequency=1000:sample_rate=44100 -t 2 -ac 2 -c:a aac " + file));
        // read_packets() also fills in sourceCodec, which the tests pass to the decoder.
        packets = new std::vector<std::vector<uint8_t>>(read_packets(file, &sourceCodec));
    }
    static void TearDownTestSuite()
    {
        delete packets;
        delete dir;
    }

    // Decodes the shared packets from start to end and serves as the reference for length and
    // pitch. It uses EXPECT throughout because it returns a value.
    static Pcm decode_source()
    {
        Pcm pcm;
        CAudioDecoder dec;
        EXPECT_TRUE(dec.init(sourceCodec, kSrcRate, kSrcChannels, 0));
        dec.setCallback(collect_pcm, &pcm);
        int64_t ts = 0;
        for (const auto& p : *packets) {
            // An exact-size heap copy: the decoder must not rely on padding
            // behind the caller's bytes.
            const std::vector<uint8_t> exact(p);
            EXPECT_EQ(dec.decodeBuffer(exact.data(), static_cast<int>(exact.size()), ts), 1);
            // An AAC access unit holds 1024 samples per channel, so the timestamp runs in samples.
            ts += 1024;
        }
        // Closed before `pcm` is handed out, since the callback writes through its address.
        dec.close();
        return pcm;
    }

    static inline vxtest::TempDir* dir = nullptr;
    static inline std::vector<std::vector<uint8_t>>* packets = nullptr;
    static inline AVCodecID sourceCodec = AV_CODEC_ID_NONE;
};

TEST_F(AudioCodecTest, DecoderDeliversSigned16InterleavedAtTheStreamRate)
{
    ASSERT_EQ(sourceCodec, AV_CODEC_ID_AAC);
    ASSERT_FALSE(packets->empty());
    const Pcm pcm = decode_source();
    EXPECT_EQ(pcm.rate, kSrcRate);
    EXPECT_EQ(pcm.channels, kSrcChannels);
    // The AAC encoder pads the audio to whole frames and adds its own delay, so two frames of 1024
    // samples, about 46 ms, are allowed on top of a millisecond.
    EXPECT_NEAR(pcm.seconds(), 2.0, 2048.0 / kSrcRate + 0.001);
    EXPECT_GT(tone_share(pcm, kToneHz), 0.95);
    // The counter-check: a neighbouring pitch has to score close to nothing, which shows that the
    // measure really separates frequencies.
    EXPECT_LT(tone_share(pcm, 1500.0), 0.01);

    // Told the wrong channel count, the decoder still converts what the
    // stream really carries.
    Pcm misinformed;
    CAudioDecoder dec;
    ASSERT_TRUE(dec.init(AV_CODEC_ID_AAC, kSrcRate, 1, 0));
    dec.setCallback(collect_pcm, &misinformed);
    for (const auto& p : *packets) {
        dec.decodeBuffer(p.data(), static_cast<int>(p.size()), 0);
    }
    dec.close();
    EXPECT_EQ(misinformed.channels, kSrcChannels);
    // Equal sample counts show that the second channel was neither dropped nor mixed away.
    EXPECT_EQ(misinformed.samples.size(), pcm.samples.size());
}

TEST_F(AudioCodecTest, DecoderRefusesBadInputAndUnknownCodecs)
{
    vxtest::LogCapture log;
    CAudioDecoder dec;
    uint8_t byte = 0;
    EXPECT_EQ(dec.decodeBuffer(&byte, 1, 0), 0); // not opened
    // The argument's type selects the numbering: an AVCodecID is ffmpeg's own identifier, a plain
    // int the system codec number used in the lines below.
    EXPECT_FALSE(dec.init(static_cast<AVCodecID>(0x7FFFFF), 8000, 1, 0));
    EXPECT_TRUE(log.has("init, m_pCodec is NULL"));
    EXPECT_FALSE(dec.init(0, 8000, 1, 0)); // system codec number 0: none
    ASSERT_TRUE(dec.init(4, kSrcRate, kSrcChannels, 0)); // AAC by system number
    // From here the decoder is open, so these zeros come from the null pointer and the zero size
    // and not from a missing init.
    EXPECT_EQ(dec.decodeBuffer(nullptr, 10, 0), 0);
    EXPECT_EQ(dec.decodeBuffer(&byte, 0, 0), 0);
    // Garbage is a decode error for this packet only.
    std::vector<uint8_t> junk(37, 0xA5);
    // The result for the junk is left unchecked; the rule is that the next good packet must decode
    // on the same decoder without another init.
    dec.decodeBuffer(junk.data(), static_cast<int>(junk.size()), 0);
    const auto& first = packets->at(0);
    EXPECT_EQ(dec.decodeBuffer(first.data(), static_cast<int>(first.size()), 0), 1);
}

// One codec setting for the round trip. bitrate is in kbit/s, with 0 leaving the choice to the
// encoder. ffmpegInput holds the options in front of -i. bitsPerSample is read only when
// CAudioDecoder decodes the result; 24 kbit/s at 8000 Hz makes it 3.
struct RoundTrip {
    const char* name;
    int codec; // system audio codec number
    int rate;
    int channels;
    int bitrate;
    const char* ffmpegInput; // empty: decoded back with CAudioDecoder
    int bitsPerSample;
};

class AudioRoundTrip : public AudioCodecTest, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(AudioRoundTrip, ToneSurvivesWithTheSourceLength)
{
    const RoundTrip& c = GetParam();
    const Pcm source = decode_source();
    ASSERT_GT(source.frames(), 0u);

    AudioEncodeParam param;
    param.srcSampleRate = kSrcRate;
    param.srcChannels = kSrcChannels;
    param.srcSampleFmt = AV_SAMPLE_FMT_S16;
    param.codec = c.codec;
    param.sampleRate = c.rate;
    param.channels = c.channels;
    param.bitrate = c.bitrate;
    param.sampleFmt = AV_SAMPLE_FMT_S16;
    Packets out; // outlives the encoder, which drains into it
    CAudioEncoder enc;
    ASSERT_TRUE(enc.init(&param));
    const int frameSize = enc.frameSize();
    ASSERT_GT(frameSize, 0);
    enc.addCallback(collect_packet, &out);
    // If the pair were stored twice, every packet would be collected twice and the length check at
    // the end would see double the duration.
    enc.addCallback(collect_packet, &out); // an existing pair is not added twice

    // Fed as the file pipeline does: decoded frames straight into the encoder.
    {
        CAudioDecoder dec;
        ASSERT_TRUE(dec.init(sourceCodec, kSrcRate, kSrcChannels, 0));
        // A lambda without captures converts to the plain function pointer the decoder takes, so
        // the encoder travels as the user pointer. The resampling from the source format therefore
        // happens inside encode().
        dec.setCallback([](AVFrame* f, void* user) { static_cast<CAudioEncoder*>(user)->encode(f); }, &enc);
        for (const auto& p : *packets) {
            dec.decodeBuffer(p.data(), static_cast<int>(p.size()), 0);
        }
        dec.close();
    }
    std::string fmtp;
    // The line is allocated with malloc and belongs to the caller, hence std::free. Codecs other
    // than AAC return null here, which leaves fmtp empty.
    if (char* line = enc.getAuxSDPLine(97)) {
        fmtp = line;
        std::free(line);
    }
    std::vector<uint8_t> asc;
    // Copied now because the context belongs to the encoder, which is closed just below. The ADTS
    // headers need these bytes later.
    if (enc.context()->extradata_size > 0) {
        asc.assign(enc.context()->extradata, enc.context()->extradata + enc.context()->extradata_size);
    }
    // Closing drains the codec into `out`, so the packets are complete only after this line.
    enc.close();
    ASSERT_FALSE(out.data.empty());
    for (size_t i = 0; i < out.samples.size(); i++) {
        // A packet stands for a whole frame or reports 0; a partial count would throw off
        // timestamps built from it.
        EXPECT_TRUE(out.samples[i] == frameSize || out.samples[i] == 0) << i << ": " << out.samples[i];
    }

    Pcm result;
    // Without ffmpeg options the packets go back one by one. Raw Opus packets written end to end
    // would lose their boundaries, so a plain file could not be decoded.
    if (c.ffmpegInput[0] == '\0') {
        CAudioDecoder dec;
        ASSERT_TRUE(dec.init(c.codec, c.rate, c.channels, c.bitsPerSample));
        dec.setCallback(collect_pcm, &result);
        for (const auto& p : out.data) {
            EXPECT_EQ(dec.decodeBuffer(p.data(), static_cast<int>(p.size()), 0), 1);
        }
        dec.close();
    } else {
        std::vector<uint8_t> file;
        for (const auto& p : out.data) {
            // Raw AAC units do not mark their own length, so each gets an ADTS header before
            // ffmpeg can find it in the file. The packets of the other codecs are simply joined.
            if (c.codec == 4) {
                ASSERT_FALSE(asc.empty());
                const auto h = adts_header(asc.data(), p.size());
                file.insert(file.end(), h.begin(), h.end());
            }
            file.insert(file.end(), p.begin(), p.end());
        }
        const std::string in = dir->file(std::string(c.name) + ".enc");
        const std::string pcm = dir->file(std::string(c.name) + ".pcm");
        write_bytes(in, file);
        // The raw formats have no header, so the input options have to state rate and layout. The
        // output options produce just what read_s16() assumes: 16-bit mono at the codec's rate.
        ASSERT_TRUE(vxtest::ffmpeg(std::string(c.ffmpegInput) + " -i " + in + " -f s16le -ac 1 -ar "
            + std::to_string(c.rate) + " " + pcm));
        result = read_s16(pcm, c.rate);
    }
    if (c.codec == 4) {
        // rfind() with position 0 can match only at the very start, so this is a prefix test. The
        // config that follows is checked separately.
        EXPECT_EQ(fmtp.rfind("a=fmtp:97 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;"
                             "indexlength=3;indexdeltalength=3;config=",
                      0),
            0u)
            << fmtp;
        EXPECT_NE(fmtp.find("config=1210"), std::string::npos) << fmtp; // LC, 44.1 kHz, stereo
    } else {
        EXPECT_TRUE(fmtp.empty());
    }

    // Held samples short of a frame are dropped at close, and the codec's
    // own delay comes out while it drains: at most one frame either way
    // (plus the resampler's few milliseconds).
    const double frame = static_cast<double>(frameSize) / c.rate;
    // For G.711 the frame is 1024 / 8000 = 0.128 s, so the result may differ from the source by
    // 0.138 s. At 44.1 kHz the same frame size leaves only about 33 ms.
    EXPECT_NEAR(result.seconds(), source.seconds(), frame + 0.01) << c.name;
    // Lower than the 0.95 asked of the decoded source, as the coarser codecs add noise of their
    // own.
    EXPECT_GT(tone_share(result, kToneHz), 0.9) << c.name;
    EXPECT_GT(rms(result), 1000.0) << c.name;
}

// The name becomes part of the gtest name and of the temporary file names, so it has to be unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Codecs, AudioRoundTrip,
    ::testing::Values(RoundTrip{"alaw", 1, 8000, 1, 0, "-f alaw -ar 8000 -ac 1", 0},
        RoundTrip{"mulaw", 2, 8000, 1, 0, "-f mulaw -ar 8000 -ac 1", 0},
        RoundTrip{"g726", 3, 8000, 1, 32, "-f g726le -code_size 4 -sample_rate 8000", 4},
        RoundTrip{"g726_own_decoder", 3, 8000, 1, 24, "", 3},
        RoundTrip{"aac", 4, 44100, 2, 0, "-f aac", 0}, RoundTrip{"g722", 5, 16000, 1, 0, "-f g722", 0},
        RoundTrip{"opus", 6, 48000, 2, 64, "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Source and target get the same rate and channel count. Tests that want a mix change `channels`
// afterwards, which leaves srcChannels as it was.
AudioEncodeParam pcm_param(int codec, int rate, int channels, int bitrate = 0)
{
    AudioEncodeParam p;
    p.srcSampleRate = rate;
    p.srcChannels = channels;
    p.srcSampleFmt = AV_SAMPLE_FMT_S16;
    p.codec = codec;
    p.sampleRate = rate;
    p.channels = channels;
    p.bitrate = bitrate;
    p.sampleFmt = AV_SAMPLE_FMT_S16;
    return p;
}

// Writes the same value to all channels. The i % 7 term adds 0 to 6 to the tone: at 8000 Hz a 1
// kHz sine repeats after 8 samples, with the ripple the pattern repeats after 56, so samples taken
// from a wrong offset are easier to tell apart.
std::vector<int16_t> tone(size_t n, int rate, int channels)
{
    std::vector<int16_t> s(n * channels);
    for (size_t i = 0; i < n; i++) {
        for (int c = 0; c < channels; c++) {
            s[i * channels + c] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * kToneHz * i / rate) + (i % 7));
        }
    }
    return s;
}

TEST(AudioEncoder, G711CollectsWholeFramesFrom20msBuffers)
{
    const AudioEncodeParam p = pcm_param(1, 8000, 1);
    Packets out;
    CAudioEncoder enc;
    ASSERT_TRUE(enc.init(&p));
    EXPECT_EQ(enc.frameSize(), 1024);
    enc.addCallback(collect_packet, &out);
    auto pcm = tone(2048, 8000, 1);
    // Each call brings 160 samples, which is 320 bytes or 20 ms. Six calls make 960, still short
    // of the 1024 in a frame, so nothing may come out.
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(enc.encodeBuffer(reinterpret_cast<uint8_t*>(pcm.data() + 160 * i), 320), 1);
    }
    EXPECT_TRUE(out.data.empty());
    // The seventh call reaches 1120 samples: one frame of 1024 leaves and 96 stay behind for the
    // next.
    EXPECT_EQ(enc.encodeBuffer(reinterpret_cast<uint8_t*>(pcm.data() + 960), 320), 1);
    ASSERT_EQ(out.data.size(), 1u);
    // G.711 turns each 16-bit sample into one byte, so 1024 samples make 1024 bytes.
    EXPECT_EQ(out.data[0].size(), 1024u);
    EXPECT_EQ(out.samples[0], 1024);
    EXPECT_EQ(enc.getAuxSDPLine(96), nullptr);

    // A callback is identified by function and user pointer together, so both have to match the
    // pair that was added.
    enc.delCallback(collect_packet, &out);
    // Enough audio for two more frames, which must no longer reach `out`.
    enc.encodeBuffer(reinterpret_cast<uint8_t*>(pcm.data()), 2048 * 2);
    EXPECT_EQ(out.data.size(), 1u);
    enc.close();
    EXPECT_EQ(enc.encodeBuffer(reinterpret_cast<uint8_t*>(pcm.data()), 320), 0);
}

TEST(AudioEncoder, InitChoosesRatesAndRefusesWhatItCannotCarry)
{
    // bitrate is in kbit/s and bitRate in bit/s. For G.726 the sample width follows from it: 40000
    // / 8000 = 5 bits, and a bitrate of 0 falls back to 16000 and 2 bits. AAC without a bitrate
    // takes 44100 * 2 * 16 / 7 = 201600.
    struct Case {
        int codec, rate, channels, bitrate;
        bool ok;
        int64_t bitRate;
        int bitsPerSample;
    } cases[] = {
        {3, 8000, 1, 0, true, 16000, 2},
        {3, 8000, 1, 40, true, 40000, 5},
        {3, 8000, 1, 32, true, 32000, 4},
        {1, 8000, 1, 0, true, 64000, 0},
        {5, 16000, 1, 0, true, 64000, 0},
        {4, 44100, 2, 0, true, 44100 * 2 * 16 / 7, 0},
        {0, 8000, 1, 0, false, 0, 0},  // no codec
        {1, 8000, 3, 0, false, 0, 0},  // more channels than the buffer has planes
        {1, 0, 1, 0, false, 0, 0},
    };
    vxtest::LogCapture log;
    for (const auto& c : cases) {
        AudioEncodeParam p = pcm_param(c.codec, c.rate, c.channels, c.bitrate);
        CAudioEncoder enc;
        EXPECT_EQ(enc.init(&p), c.ok) << c.codec << "/" << c.bitrate;
        if (c.ok) {
            EXPECT_EQ(enc.context()->bit_rate, c.bitRate) << c.codec;
            // Zero in the table means the width is not checked for that codec.
            if (c.bitsPerSample) {
                EXPECT_EQ(enc.context()->bits_per_coded_sample, c.bitsPerSample);
            }
        }
    }
    EXPECT_TRUE(log.has("avcodec_find_encoder failed, 0"));
}

TEST(AudioEncoder, MonoSourceIntoStereoAacIsResampledToFloatPlanar)
{
    AudioEncodeParam p = pcm_param(4, 44100, 1);
    // Only the target becomes stereo; the source stays mono, so the encoder has to duplicate the
    // channel on the way in.
    p.channels = 2;
    Packets out; // outlives the encoder, which drains into it
    CAudioEncoder enc;
    ASSERT_TRUE(enc.init(&p));
    // The parameters ask for signed 16-bit, but the encoder works in the planar float format that
    // ffmpeg's AAC encoder takes.
    EXPECT_EQ(enc.context()->sample_fmt, AV_SAMPLE_FMT_FLTP);
    enc.addCallback(collect_packet, &out);
    auto pcm = tone(44100, 44100, 1);
    // 441 samples are 10 ms and do not divide 1024, so frames are assembled across calls.
    for (size_t off = 0; off < pcm.size(); off += 441) {
        ASSERT_EQ(enc.encodeBuffer(reinterpret_cast<uint8_t*>(pcm.data() + off), 441 * 2), 1);
    }
    // One second holds 43 whole frames; the lower bound leaves room for what the codec still keeps
    // back, as the encoder has not been closed yet.
    ASSERT_GT(out.data.size(), 30u);
    for (const int s : out.samples) {
        EXPECT_EQ(s, 1024);
    }
    // Raw access units, never ADTS.
    for (const auto& unit : out.data) {
        EXPECT_FALSE(adts_has_header(unit));
    }
}

// A loud stereo source mixed down into mono AAC stays within full scale: the
// two channels together must not come back clipped.
TEST(AudioEncoder, StereoMixedIntoMonoAacDoesNotClip)
{
    AudioEncodeParam p = pcm_param(4, 44100, 2);
    p.channels = 1;
    Packets out;
    CAudioEncoder enc;
    ASSERT_TRUE(enc.init(&p));
    enc.addCallback(collect_packet, &out);
    std::vector<int16_t> pcm(44100 * 2);
    for (size_t i = 0; i < pcm.size() / 2; i++) {
        // Both channels carry the same sine of 30000. Simply adding them would reach 60000, far
        // beyond the 32767 a sample can hold, while averaging gives 30000 again.
        const auto v = static_cast<int16_t>(30000 * std::sin(2 * M_PI * kToneHz * i / 44100));
        pcm[2 * i] = v;
        pcm[2 * i + 1] = v;
    }
    ASSERT_EQ(enc.encodeBuffer(reinterpret_cast<uint8_t*>(pcm.data()), static_cast<int>(pcm.size() * 2)), 1);
    // The tail is drained into `out` before the decoder below reads it.
    enc.close();

    Pcm result;
    CAudioDecoder dec;
    ASSERT_TRUE(dec.init(AV_CODEC_ID_AAC, 44100, 1, 0));
    dec.setCallback(collect_pcm, &result);
    for (const auto& unit : out.data) {
        dec.decodeBuffer(unit.data(), static_cast<int>(unit.size()), 0);
    }
    dec.close();
    // An empty or very short result would pass the clipping check for lack of samples, so enough
    // audio is required first.
    ASSERT_GT(result.frames(), 30000u);
    size_t clipped = 0;
    int peak = 0;
    for (const int16_t v : result.samples) {
        clipped += v == INT16_MAX || v == INT16_MIN;
        peak = std::max(peak, std::abs(static_cast<int>(v)));
    }
    EXPECT_EQ(clipped, 0u);
    // Clipping could also be avoided by halving the level too often; that would leave a peak near
    // 15000 and fail here.
    EXPECT_GT(peak, 20000) << "the tone keeps its level";
}

// One call with more audio than the buffer holds keeps
// the newest samples, never writes past the buffer, and logs once.
TEST(AudioEncoder, OverflowKeepsTheNewestSamples)
{
    struct Case {
        int codec, rate, channels;
    } cases[] = {{1, 8000, 1}, {2, 8000, 2}, {4, 44100, 2}};
    for (const auto& c : cases) {
        // Created anew for each codec, so a message from an earlier round cannot satisfy or spoil
        // the search.
        vxtest::LogCapture log;
        const AudioEncodeParam p = pcm_param(c.codec, c.rate, c.channels);
        Packets all;
        CAudioEncoder big;
        ASSERT_TRUE(big.init(&p));
        // Interleaved: 64 frames. Planar stereo: each plane is sized for
        // all channels, so 128 frames.
        const size_t capacity = static_cast<size_t>(big.frameSize()) * 64;
        // More than twice what the buffer holds. For mono G.711 the capacity is 1024 * 64 = 65536
        // frames and n is 131172, so the first 65636 frames must be dropped.
        const size_t n = capacity * 2 + 100;
        auto pcm = tone(n, c.rate, c.channels);
        big.addCallback(collect_packet, &all);
        ASSERT_EQ(big.encodeBuffer(reinterpret_cast<uint8_t*>(pcm.data()), static_cast<int>(pcm.size() * 2)), 1);
        // The second call overflows as well, yet the message may appear just once in the log,
        // which the search from first + 1 confirms.
        ASSERT_EQ(big.encodeBuffer(reinterpret_cast<uint8_t*>(pcm.data()), static_cast<int>(pcm.size() * 2)), 1);
        big.close();
        const std::string text = log.text();
        const std::string msg = "bufferFrame, audio buffer full, oldest samples dropped";
        const size_t first = text.find(msg);
        EXPECT_NE(first, std::string::npos) << c.codec << ": " << text;
        EXPECT_EQ(text.find(msg, first + 1), std::string::npos) << "logged more than once";

        // AAC packets depend on the frames before them, so they are not compared byte by byte;
        // only the number of packets from the two calls is checked.
        if (c.codec == 4) {
            EXPECT_GE(all.data.size(), 128u);
            continue;
        }
        // G.711 is sample by sample: the first call's packets are exactly
        // the encoding of its newest `capacity` samples.
        Packets expected;
        CAudioEncoder ref;
        ASSERT_TRUE(ref.init(&p));
        ref.addCallback(collect_packet, &expected);
        // The offset is in frames and the data interleaved, so it is multiplied by the channel
        // count; the size also counts 2 bytes per sample. This input fills the buffer without
        // exceeding it and gives 64 packets.
        ref.encodeBuffer(reinterpret_cast<uint8_t*>(pcm.data() + (n - capacity) * c.channels),
            static_cast<int>(capacity * c.channels * 2));
        ASSERT_EQ(expected.data.size(), 64u);
        // Checked before the loop indexes both lists. `all` may be longer, as it also holds the
        // packets of the second call.
        ASSERT_GE(all.data.size(), 64u);
        for (size_t i = 0; i < 64; i++) {
            EXPECT_EQ(all.data[i], expected.data[i]) << i;
        }
    }
}

TEST(Adts, HeadersAreReadAndBuffersSplit)
{
    const std::vector<uint8_t> unitA = {1, 2, 3};
    const std::vector<uint8_t> unitB = {4, 5};
    const uint8_t asc[] = {0x12, 0x10};
    std::vector<uint8_t> buf = adts_header(asc, unitA.size());
    buf.insert(buf.end(), unitA.begin(), unitA.end());
    // The second frame carries a CRC (protection_absent 0): a 9-byte header.
    auto h = adts_header(asc, unitB.size() + 2);
    // Clearing the lowest bit announces a CRC. The 2 added to the unit size above makes the length
    // cover it: 7 + 2 + 2 = 11 bytes, with the two placeholder bytes inserted between header and
    // unit.
    h[1] = 0xF0;
    buf.insert(buf.end(), h.begin(), h.end());
    buf.insert(buf.end(), {0xAA, 0xBB});
    buf.insert(buf.end(), unitB.begin(), unitB.end());

    AdtsHeader header;
    ASSERT_TRUE(adts_parse_header(buf, header));
    EXPECT_EQ(header.headerLength, 7u);
    // 7 header bytes and the 3 of unitA; the next frame starts at this distance.
    EXPECT_EQ(header.frameLength, 10u);
    bool complete = false;
    const auto units = adts_split(buf, &complete);
    EXPECT_TRUE(complete);
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(std::vector<uint8_t>(units[0].begin(), units[0].end()), unitA);
    EXPECT_EQ(std::vector<uint8_t>(units[1].begin(), units[1].end()), unitB);

    // A truncated last frame is left out.
    buf.pop_back();
    // The second header still announces 11 bytes but only 10 are left, so the first unit is
    // returned alone and `complete` turns false.
    EXPECT_EQ(adts_split(buf, &complete).size(), 1u);
    EXPECT_FALSE(complete);

    // The length is read from the low bits of byte 3, byte 4 and the top of byte 5. The first row
    // gives 5, less than its 7-byte header; the second gives 8, less than the 9 bytes needed with
    // a CRC. In the third the length is plausible but the sync bits are not all set.
    struct Bad {
        const char* what;
        std::vector<uint8_t> bytes;
    } bad[] = {
        {"frame_length below the header", {0xFF, 0xF1, 0x50, 0x80, 0x00, 0xBF, 0xFC}},
        {"frame_length below the CRC header", {0xFF, 0xF0, 0x50, 0x80, 0x01, 0x1F, 0xFC, 0, 0}},
        {"no syncword", {0xFF, 0xE1, 0x50, 0x80, 0x01, 0x1F, 0xFC}},
        {"short", {0xFF, 0xF1, 0x50}},
    };
    for (const auto& b : bad) {
        EXPECT_FALSE(adts_parse_header(b.bytes, header)) << b.what;
        EXPECT_TRUE(adts_split(b.bytes).empty()) << b.what;
    }
}

} // namespace

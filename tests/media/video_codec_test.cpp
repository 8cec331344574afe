// Video decoder and encoder against real streams made with the ffmpeg tool:
// clips are decoded with CVideoDecoder, re-encoded with CVideoEncoder at a
// smaller size, and what the subscribers received is decoded again by the
// ffmpeg tools.

#include "base/codec_ids.h"
#include "media/video_decoder.h"
#include "media/video_encoder.h"
#include "support/log_capture.h"
#include "support/media_tools.h"
#include "support/test_util.h"
#include "util/base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/pixfmt.h>
}

#include "support/x265_leak_suppression.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Three whole seconds, so a key frame each 25 pictures falls on pictures 0, 25 and 50.
constexpr int kClipFrames = 75; // 3 s at 25 fps
// Picture 30 lies between the key frames 25 and 50, so the late subscriber joins in the middle of
// a group and should receive 75 - 30 = 45 pictures.
constexpr int kLateSubscriberAt = 30;

// ---------------------------------------------------------------------------
// Independent Annex B helpers.

// Units behind start codes; trailing zero bytes (a 4-byte start code's first
// byte) are not part of the unit before.
std::vector<Bytes> split_units(const Bytes& b)
{
    // A three-byte match also finds four-byte start codes, whose first zero is then trimmed from
    // the unit before. For 00 00 00 01 67 42 00 00 01 68 the matches are at 1 and 6, and the units
    // are 67 42 and 68.
    std::vector<Bytes> units;
    // npos means that no start code has been seen yet; bytes ahead of the first one belong to no
    // unit.
    size_t start = std::string::npos;
    // Written as i + 2 < size, because size() - 2 is unsigned and would wrap for inputs shorter
    // than two bytes.
    for (size_t i = 0; i + 2 < b.size(); ++i) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            if (start != std::string::npos) {
                size_t end = i;
                // The bound at start keeps the trim inside the unit. Two start codes in a row
                // therefore give an empty unit, which unit_type answers with -1.
                while (end > start && b[end - 1] == 0) {
                    --end;
                }
                units.emplace_back(b.begin() + start, b.begin() + end);
            }
            start = i + 3;
            // With the loop's own increment this moves to the byte after the start code.
            i += 2;
        }
    }
    // The last unit runs to the end of the buffer with its trailing zeros kept, since no start
    // code follows it. A start code at the very end adds no unit.
    if (start != std::string::npos && start < b.size()) {
        units.emplace_back(b.begin() + start, b.end());
    }
    return units;
}

int unit_type(const Bytes& unit, bool h265)
{
    // -1 matches none of the type numbers the callers compare with, so empty units are passed
    // over.
    if (unit.empty()) {
        return -1;
    }
    // H.264 keeps the type in the low five bits (0x65 gives 5), H.265 in the six bits above the
    // lowest (0x40 gives 32).
    return h265 ? (unit[0] >> 1) & 0x3F : unit[0] & 0x1F;
}

// An IDR (H.264) or IRAP (H.265) picture anywhere in the packet: the first
// packet of libx264 carries its SEI ahead of the picture.
bool is_key_unit(const Bytes& packet, bool h265)
{
    for (const Bytes& u : split_units(packet)) {
        const int t = unit_type(u, h265);
        // 5 is the H.264 IDR slice. The H.265 range 16 to 23 takes in BLA, IDR and CRA pictures,
        // and two reserved IRAP values.
        if (h265 ? (t >= 16 && t <= 23) : t == 5) {
            return true;
        }
    }
    return false;
}

// The libraries' own chatter stays out of the test output.
const int kQuietLibav = [] {
    // Runs during static initialization through the lambda, so no test has to call it; the stored
    // 0 is just what gives the initializer a value.
    av_log_set_level(AV_LOG_QUIET);
    return 0;
}();

std::string b64(const Bytes& b)
{
    // Four characters for each started group of three bytes plus one spare: 4 bytes need 4 * 2 + 1
    // = 9. The resize then cuts the string to the length base64_encode returns.
    std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
    out.resize(static_cast<size_t>(base64_encode(b.data(), static_cast<int>(b.size()), out.data(),
        static_cast<int>(out.size()))));
    return out;
}

// ---------------------------------------------------------------------------
// Reading a clip's packets with libavformat.

struct Clip {
    // NONE with no packets is also what read_clip returns when the file cannot be opened; the
    // tests notice it by the packet count.
    AVCodecID codecId = AV_CODEC_ID_NONE;
    Bytes extradata;
    std::vector<Bytes> packets;
};

// libavformat's parsers cut a raw H.264 or H.265 stream into whole pictures, so the number of
// packets can be compared with the number of frames. Failures give an incomplete Clip rather than
// an error.
Clip read_clip(const std::string& path)
{
    Clip clip;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) {
        return clip;
    }
    // avformat_close_input wants the address of the pointer, so the guard holds &fmt instead of
    // fmt. It is set up after a successful open, because a failed one has already freed the
    // context. Whatever is returned must be copied out of fmt before this runs.
    std::unique_ptr<AVFormatContext*, void (*)(AVFormatContext**)> closer(&fmt, avformat_close_input);
    if (avformat_find_stream_info(fmt, nullptr) < 0) {
        return clip;
    }
    const int index = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0) {
        return clip;
    }
    const AVCodecParameters* par = fmt->streams[index]->codecpar;
    clip.codecId = par->codec_id;
    // A stream without extradata has size 0 and gives an empty vector.
    clip.extradata.assign(par->extradata, par->extradata + par->extradata_size);
    AVPacket* pkt = av_packet_alloc();
    // A negative result ends the loop at the end of the file and on a read error alike; the cap
    // bounds it for a demuxer that never stops.
    for (int n = 0; n < 10000 && av_read_frame(fmt, pkt) >= 0; ++n) {
        if (pkt->stream_index == index) {
            clip.packets.emplace_back(pkt->data, pkt->data + pkt->size);
        }
        // Packets of other streams are released too: av_read_frame hands over a new reference on
        // each success, and the next read would lose it.
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    return clip;
}

// ---------------------------------------------------------------------------
// Subscribers.

struct Item {
    Bytes data;
    // 1 for a picture and 0 for the parameter sets sent ahead of one; pictures() adds these values
    // up.
    int timed;
};

struct Sink {
    std::vector<Item> items;

    // Static with a user pointer, because the encoder takes a plain function. The bytes are
    // copied, so the items do not depend on how long the encoder keeps its buffer.
    static void on_data(uint8_t* data, int size, int timed, void* user)
    {
        static_cast<Sink*>(user)->items.push_back(Item{Bytes(data, data + size), timed});
    }

    // Parameter sets and pictures are joined in the order of arrival, which makes a raw elementary
    // stream that ffprobe can read from a file.
    Bytes stream() const
    {
        Bytes all;
        for (const Item& i : items) {
            all.insert(all.end(), i.data.begin(), i.data.end());
        }
        return all;
    }
    int pictures() const
    {
        int n = 0;
        for (const Item& i : items) {
            n += i.timed;
        }
        return n;
    }
};

void write_bytes(const std::string& path, const Bytes& b)
{
    // The stream is flushed and closed when the function returns, so a tool started afterwards
    // sees the whole file.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

struct ProbedFrame {
    int key = 0;
    int width = 0;
    int height = 0;
};

std::vector<ProbedFrame> probe_frames(const std::string& path, const std::string& format)
{
    // The demuxer is forced with -f because the .bin names say nothing about the content. Asking
    // for frames makes ffprobe decode them, so the line count is the number of pictures that
    // really came out.
    const std::string out = vxtest::shell("ffprobe -v error -f " + format
        + " -select_streams v:0 -show_entries frame=key_frame,width,height -of csv=p=0 '" + path + "'");
    std::vector<ProbedFrame> frames;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        ProbedFrame f;
        // A line such as 1,160,120 yields three values and is kept; blank lines and other output
        // do not and are skipped.
        if (std::sscanf(line.c_str(), "%d,%d,%d", &f.key, &f.width, &f.height) == 3) {
            frames.push_back(f);
        }
    }
    return frames;
}

// ---------------------------------------------------------------------------
// Decode, re-encode and check, one row per source/target pair.

struct Case {
    const char* name;
    const char* sourceArgs; // ffmpeg output options of the source clip
    // ffmpeg picks the container from this extension, which decides whether the decoder gets a raw
    // stream or one from a container such as AVI.
    const char* sourceFile;
    int targetCodec;
    const char* probeFormat;
};

// The sources are made without B-frames, so packets and pictures keep the same order.
const Case kCases[] = {
    {"h264_to_h265", "-c:v libx264 -bf 0 -g 25", "src.h264", VIDEO_CODEC_H265, "hevc"},
    {"h265_to_h264", "-c:v libx265 -x265-params log-level=none:bframes=0", "src.hevc", VIDEO_CODEC_H264, "h264"},
    {"mpeg4_to_mjpeg", "-c:v mpeg4 -bf 0", "src.m4v", VIDEO_CODEC_JPEG, "mjpeg"},
    {"mjpeg_to_mpeg4", "-c:v mjpeg", "src.avi", VIDEO_CODEC_MP4, "m4v"},
};

// Joins the two halves of the test: the decoder calls on_picture, which passes the picture to the
// encoder, which calls the sinks. It holds plain pointers, so the encoder and the late sink must
// outlive the last decoder callback.
struct Pipeline {
    CVideoEncoder* encoder;
    Sink* late;
    int decoded = 0;
    int wrongSize = 0;

    static void on_picture(AVFrame* frame, void* user)
    {
        auto* self = static_cast<Pipeline*>(user);
        if (frame->width != 320 || frame->height != 240) {
            ++self->wrongSize;
        }
        // Compared before the increment, so decoded is still the zero-based number of this
        // picture. Subscribing ahead of encode makes picture 30 the first one that the late sink
        // can get.
        if (self->decoded == kLateSubscriberAt) {
            self->encoder->addCallback(&Sink::on_data, self->late);
        }
        ++self->decoded;
        self->encoder->encode(frame);
    }
};

class VideoCodecRoundTrip : public ::testing::TestWithParam<Case> {};

TEST_P(VideoCodecRoundTrip, DecodesReencodesAndDeliversParameterSets)
{
    const Case& c = GetParam();
    const bool h26x = c.targetCodec == VIDEO_CODEC_H264 || c.targetCodec == VIDEO_CODEC_H265;
    const bool h265 = c.targetCodec == VIDEO_CODEC_H265;
    vxtest::TempDir dir;
    const std::string src = dir.file(c.sourceFile);
    ASSERT_TRUE(vxtest::ffmpeg("-f lavfi -i testsrc=size=320x240:rate=25 -frames:v " + std::to_string(kClipFrames)
        + " -pix_fmt yuv420p " + c.sourceArgs + " " + src));
    const Clip clip = read_clip(src);
    // Stops here if the clip was not read in full, since the counts below rest on exactly 75
    // packets.
    ASSERT_EQ(static_cast<int>(clip.packets.size()), kClipFrames);

    // Declared ahead of the decoder so that the messages of its init are captured as well.
    vxtest::LogCapture log;
    CVideoDecoder decoder;
    ASSERT_TRUE(decoder.init(clip.codecId, clip.extradata.data(), static_cast<int>(clip.extradata.size()),
        HW_DECODE_AUTO));

    // An odd width and a negative height become the even size 160 x 120.
    CVideoEncoder encoder;
    const VideoEncodeParam param{320, 240, AV_PIX_FMT_YUV420P, 0, c.targetCodec, 161, -121, 25.0, 0};
    ASSERT_TRUE(encoder.init(&param));
    EXPECT_EQ(encoder.getWidth(), 160);
    EXPECT_EQ(encoder.getHeight(), 120);

    Sink first;
    Sink late;
    encoder.addCallback(&Sink::on_data, &first);
    encoder.addCallback(&Sink::on_data, &first); // listed once only
    Pipeline pipe{&encoder, &late};
    // Both fields are set before the first packet goes in, so no picture is decoded without a
    // receiver.
    decoder.callback = &Pipeline::on_picture;
    decoder.userData = &pipe;

    int64_t ts = 0;
    for (const Bytes& p : clip.packets) {
        // An exact-size heap copy: the decoder must not read past its end.
        const auto exact = std::make_unique<uint8_t[]>(p.size());
        std::copy(p.begin(), p.end(), exact.get());
        EXPECT_EQ(decoder.decode(exact.get(), static_cast<int>(p.size()), ts++), 1);
    }
    // The encoder has to be open still, because these pictures pass through on_picture as well.
    decoder.close(); // pictures still held come out here
    EXPECT_EQ(pipe.decoded, kClipFrames);
    EXPECT_EQ(pipe.wrongSize, 0);

    // The caller owns the returned text and frees it with free. Null means that there is no line
    // and is turned into an empty string; 96 is the payload type expected after a=fmtp:.
    char* fmtp = encoder.getAuxSDPLine(96);
    const std::string fmtpLine = fmtp ? fmtp : "";
    std::free(fmtp);
    // Closed before the sinks are counted, so anything the encoder still hands out while closing
    // is included.
    encoder.close();
    encoder.delCallback(&Sink::on_data, &late);

    if (!decoder.isHardware()) {
        // No GPU here: the fall-back to software is reported once.
        const std::string text = log.text();
        size_t count = 0;
        for (size_t at = text.find("hwDecoderInit failed"); at != std::string::npos;
             at = text.find("hwDecoderInit failed", at + 1)) {
            ++count;
        }
        EXPECT_EQ(count, 1u);
    }

    // Had the repeated addCallback been listed twice, this would be 150 instead of 75.
    EXPECT_EQ(first.pictures(), kClipFrames);
    EXPECT_EQ(late.pictures(), kClipFrames - kLateSubscriberAt);

    // Every picture decodes at the configured size; key frames once a second.
    const std::string out = dir.file("out.bin");
    write_bytes(out, first.stream());
    const auto frames = probe_frames(out, c.probeFormat);
    ASSERT_EQ(static_cast<int>(frames.size()), kClipFrames);
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].width, 160) << i;
        EXPECT_EQ(frames[i].height, 120) << i;
        if (c.targetCodec == VIDEO_CODEC_JPEG) {
            // JPEG codes each picture on its own, so there is no interval to look for.
            EXPECT_EQ(frames[i].key, 1) << i;
        } else {
            // Pictures 0, 25 and 50 are key frames, as 25 pictures a second with one key frame a
            // second requires.
            EXPECT_EQ(frames[i].key, i % 25 == 0 ? 1 : 0) << i;
        }
    }
    // The late subscriber's stream decodes too (its first picture is not a
    // key frame, so the first second may be damaged; count only the pictures).
    write_bytes(dir.file("late.bin"), late.stream());
    // The bound is 45 - 25 = 20. The next key frame is picture 50, so the 25 pictures from 50 to
    // 74 can be decoded without the missing references.
    EXPECT_GE(static_cast<int>(probe_frames(dir.file("late.bin"), c.probeFormat).size()),
        kClipFrames - kLateSubscriberAt - 25);

    if (!h26x) {
        // Nothing is inserted, and there is no fmtp line (MPEG-4 is opened
        // without global headers, so its VOL travels in the key frames).
        for (const Sink* s : {&first, &late}) {
            for (const Item& i : s->items) {
                EXPECT_EQ(i.timed, 1);
            }
        }
        EXPECT_EQ(fmtpLine, "");
        return;
    }

    // Parameter sets come first for each subscriber and before every key frame.
    for (const Sink* s : {&first, &late}) {
        // One parameter set item and one picture are the least a subscriber can have; this also
        // guards the use of items[0].
        ASSERT_GE(s->items.size(), 2u);
        EXPECT_EQ(s->items[0].timed, 0);
        for (size_t i = 0; i < s->items.size(); ++i) {
            if (s->items[i].timed == 0) {
                // Parameter sets are never the last item nor sent twice in a row: a picture must
                // follow them. Comparing them with items[0] also shows that they stay the same for
                // the whole stream.
                ASSERT_LT(i + 1, s->items.size());
                EXPECT_EQ(s->items[i + 1].timed, 1);
                EXPECT_EQ(s->items[i].data, s->items[0].data);
            } else if (is_key_unit(s->items[i].data, h265)) {
                // A key picture at index 0 would have nothing in front of it. The late sink's
                // first picture is not a key frame, yet its items[0] still has to be parameter
                // sets.
                ASSERT_GT(i, 0u);
                EXPECT_EQ(s->items[i - 1].timed, 0) << i;
            }
        }
    }
    // Counts pictures apart from items, because the inserted parameter sets shift the item index.
    // This looks at the unit types in the bitstream, whereas the earlier check took ffprobe's key
    // flag.
    int picture = 0;
    for (const Item& i : first.items) {
        if (i.timed == 1) {
            EXPECT_EQ(is_key_unit(i.data, h265), picture % 25 == 0) << picture;
            ++picture;
        }
    }

    // The fmtp line describes the parameter sets that were sent.
    Bytes vps, sps, pps;
    // Any item with timed 0 would do, as they were found equal above. Types 7 and 8 are SPS and
    // PPS in H.264; 32, 33 and 34 are VPS, SPS and PPS in H.265.
    for (const Bytes& u : split_units(first.items[0].data)) {
        const int t = unit_type(u, h265);
        if (h265 ? t == 32 : false) vps = u;
        if (h265 ? t == 33 : t == 7) sps = u;
        if (h265 ? t == 34 : t == 8) pps = u;
    }
    ASSERT_FALSE(sps.empty());
    ASSERT_FALSE(pps.empty());
    if (h265) {
        ASSERT_FALSE(vps.empty());
        // rfind with position 0 can match just at the start, so this is a prefix test.
        EXPECT_EQ(fmtpLine.rfind("a=fmtp:96 profile-space=0;profile-id=1;tier-flag=0;", 0), 0u) << fmtpLine;
        EXPECT_NE(fmtpLine.find(";sprop-vps=" + b64(vps) + ";sprop-sps=" + b64(sps) + ";sprop-pps=" + b64(pps)),
            std::string::npos)
            << fmtpLine;
    } else {
        char profile[8];
        // The three bytes after the unit header are profile, constraint flags and level: 67 42 C0
        // 1E gives 42C01E. Six digits and the terminator fit into the eight characters.
        std::snprintf(profile, sizeof(profile), "%02X%02X%02X", sps[1], sps[2], sps[3]);
        EXPECT_EQ(fmtpLine,
            std::string("a=fmtp:96 packetization-mode=1;profile-level-id=") + profile
                + ";sprop-parameter-sets=" + b64(sps) + "," + b64(pps));
    }
}

// The row's name becomes the end of the test name, so a failure shows which pair of codecs it was.
INSTANTIATE_TEST_SUITE_P(Codecs, VideoCodecRoundTrip, ::testing::ValuesIn(kCases),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Key-frame interval from the frame rate, with raw buffers as input.

struct RateCase {
    double frameRate;
    int interval;
};

class KeyInterval : public ::testing::TestWithParam<RateCase> {};

TEST_P(KeyInterval, ForcesKeyFramesEveryIntervalPictures)
{
    const RateCase rc = GetParam();
    CVideoEncoder encoder;
    const VideoEncodeParam param{64, 48, AV_PIX_FMT_YUV420P, 0, VIDEO_CODEC_H264, 64, 48, rc.frameRate, 100};
    ASSERT_TRUE(encoder.init(&param));
    EXPECT_EQ(encoder.getKeyInterval(), rc.interval);
    Sink sink;
    encoder.addCallback(&Sink::on_data, &sink);

    // YUV 4:2:0 takes one and a half bytes a pixel: 3072 of luma and twice 768 of chroma, 4608 in
    // total.
    Bytes picture(64 * 48 * 3 / 2);
    for (int n = 0; n < 60; ++n) {
        for (size_t i = 0; i < picture.size(); ++i) {
            // Each byte moves by 13 from one picture to the next, modulo 256, so no two
            // neighbouring pictures are equal.
            picture[i] = static_cast<uint8_t>(i * 7 + n * 13);
        }
        ASSERT_EQ(encoder.encodeBuffer(picture.data()), 1);
    }
    encoder.close();
    int index = 0;
    for (const Item& i : sink.items) {
        if (i.timed == 1) {
            // With interval 29 the key pictures are 0, 29 and 58; with interval 1 every picture
            // has to be one.
            EXPECT_EQ(is_key_unit(i.data, false), index % rc.interval == 0) << index;
            ++index;
        }
    }
    // Without this count the loop above would also pass on an empty sink.
    EXPECT_EQ(index, 60);
}

// The expected values show the rule: the rate is cut to a whole number, so 29.97 gives 29, and
// never goes below 1, so 0.5 and 0.0 both give 1.
INSTANTIATE_TEST_SUITE_P(Rates, KeyInterval,
    ::testing::Values(RateCase{25.0, 25}, RateCase{29.97, 29}, RateCase{0.5, 1}, RateCase{0.0, 1}));

// ---------------------------------------------------------------------------
// Failures and the encoder's state rules.

TEST(VideoEncoder, UnknownCodecFailsAndEncodesNothingSilently)
{
    for (const int codec : {static_cast<int>(VIDEO_CODEC_NONE), 5, -1}) {
        vxtest::LogCapture log;
        CVideoEncoder encoder;
        const VideoEncodeParam param{64, 48, AV_PIX_FMT_YUV420P, 0, codec, 64, 48, 25.0, 0};
        EXPECT_FALSE(encoder.init(&param));
        EXPECT_TRUE(log.has("avcodec_find_encoder failed, 0")) << codec;
        // Kept to show that encoding on an encoder that failed to open returns 0 and adds nothing
        // to the log, where a line for each picture would flood it.
        const std::string before = log.text();
        Bytes picture(64 * 48 * 3 / 2);
        EXPECT_EQ(encoder.encodeBuffer(picture.data()), 0);
        EXPECT_EQ(encoder.encode(nullptr), 0);
        EXPECT_EQ(log.text(), before);
        char* line = encoder.getAuxSDPLine(96);
        EXPECT_EQ(line, nullptr);
        std::free(line);
    }
}

TEST(VideoEncoder, DeliverPacketPassesThroughAndSubscribersCanLeave)
{
    CVideoEncoder encoder; // never opened: no parameter sets to insert
    Sink a;
    Sink b;
    encoder.addCallback(&Sink::on_data, &a);
    encoder.addCallback(&Sink::on_data, &b);
    // A four-byte start code and 0x65, an IDR slice: the kind of picture an opened H.264 encoder
    // puts parameter sets in front of.
    Bytes idr{0, 0, 0, 1, 0x65, 0x88, 0x80};
    encoder.deliverPacket(idr.data(), static_cast<int>(idr.size()));
    encoder.delCallback(&Sink::on_data, &b);
    encoder.deliverPacket(idr.data(), static_cast<int>(idr.size()));
    // An empty packet is not passed on, so a ends with two items and not three. b left after the
    // first packet and has one.
    encoder.deliverPacket(nullptr, 0);
    ASSERT_EQ(a.items.size(), 2u);
    EXPECT_EQ(a.items[0].timed, 1);
    EXPECT_EQ(a.items[0].data, idr);
    EXPECT_EQ(b.items.size(), 1u);
}

// A picture that cannot be converted is dropped, and the encoder goes on.
TEST(VideoEncoder, BadSourcePictureIsDroppedNotEncoded)
{
    vxtest::LogCapture log;
    CVideoEncoder encoder;
    // The source format -1 is AV_PIX_FMT_NONE. init accepts it, but encodeBuffer then cannot
    // interpret raw bytes, while encode can still go by the format in the frame.
    const VideoEncodeParam param{64, 48, -1, 0, VIDEO_CODEC_JPEG, 64, 48, 25.0, 0};
    ASSERT_TRUE(encoder.init(&param));
    Sink sink;
    encoder.addCallback(&Sink::on_data, &sink);
    Bytes picture(64 * 48 * 3);
    EXPECT_EQ(encoder.encodeBuffer(picture.data()), 0); // no pixel format

    AVFrame* bad = av_frame_alloc();
    bad->format = AV_PIX_FMT_YUV420P;
    bad->width = 0;
    bad->height = 0;
    EXPECT_EQ(encoder.encode(bad), 0);
    av_frame_free(&bad);

    AVFrame* good = av_frame_alloc();
    good->format = AV_PIX_FMT_YUV420P;
    // Neither the configured source size nor the output size: the frame's own dimensions have to
    // be used for scaling.
    good->width = 32;
    good->height = 24;
    ASSERT_GE(av_frame_get_buffer(good, 0), 0);
    for (int p = 0; p < 3; ++p) {
        // The chroma planes of 4:2:0 have half the rows, 12 of 24. linesize may be larger than the
        // width, so the padding is filled too; 128 gives mid grey.
        std::fill_n(good->data[p], good->linesize[p] * (p == 0 ? 24 : 12), 128);
    }
    EXPECT_EQ(encoder.encode(good), 1);
    av_frame_free(&good);
    encoder.close();
    // The two refused pictures left nothing behind, neither then nor when the encoder was closed.
    EXPECT_EQ(sink.pictures(), 1);
}

// ---------------------------------------------------------------------------
// Decoder failures.

TEST(VideoDecoder, RefusesWhatItCannotDecodeAndRecovers)
{
    vxtest::LogCapture log;
    {
        CVideoDecoder none;
        EXPECT_FALSE(none.init(AV_CODEC_ID_NONE, nullptr, 0, HW_DECODE_NONE));
        EXPECT_TRUE(log.has("init, m_pCodec is NULL"));
        const uint8_t some[8] = {0, 0, 0, 1, 0x65, 1, 2, 3};
        // After a failed init decode answers 0, so the caller need not remember the failure.
        EXPECT_EQ(none.decode(some, sizeof(some), 0), 0);
    }

    vxtest::TempDir dir;
    ASSERT_TRUE(vxtest::ffmpeg("-f lavfi -i testsrc=size=128x96:rate=25 -frames:v 10 -pix_fmt yuv420p -c:v libx264 "
                               "-bf 0 "
        + dir.file("a.h264")));
    const Clip clip = read_clip(dir.file("a.h264"));
    ASSERT_EQ(clip.packets.size(), 10u);

    CVideoDecoder decoder;
    // No extradata is needed, since the raw .h264 clip carries its parameter sets in the packets.
    // The codec is given by the project's own constant here, while the round trip passes an
    // AVCodecID.
    ASSERT_TRUE(decoder.init(VIDEO_CODEC_H264, nullptr, 0, HW_DECODE_NONE));
    EXPECT_FALSE(decoder.isHardware());
    int pictures = 0;
    decoder.callback = [](AVFrame*, void* user) { ++*static_cast<int*>(user); };
    decoder.userData = &pictures;

    // Empty input is refused rather than taken as the end of the stream.
    EXPECT_EQ(decoder.decode(nullptr, 0, 0), 0);
    EXPECT_EQ(decoder.decode(clip.packets[0].data(), 0, 0), 0);
    // Garbage of growing sizes (the padded copy grows and is reused).
    for (int n : {1, 3, 4, 100, 5000, 7}) {
        Bytes junk(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            junk[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 31 + n);
        }
        // The result is not checked, because libavcodec may take or refuse such bytes; what counts
        // is that the real stream decodes afterwards.
        decoder.decode(junk.data(), n, 0);
    }
    for (const Bytes& p : clip.packets) {
        decoder.decode(p.data(), static_cast<int>(p.size()), 0);
    }
    decoder.close();
    // Exactly ten: the junk produced no picture and cost none of the real ones. Checked after
    // close, which gives out pictures still held.
    EXPECT_EQ(pictures, 10);
    // A closed decoder refuses even a good packet.
    EXPECT_EQ(decoder.decode(clip.packets[0].data(), static_cast<int>(clip.packets[0].size()), 0), 0);
}

} // namespace

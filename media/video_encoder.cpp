#include "media/video_encoder.h"

#include "base/log.h"
#include "bitstream/nal.h"
#include "media/codec_map.h"
#include "media/demux_fmtp.h"

#include <algorithm>
#include <utility>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <string>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

namespace {

// Rates outside this range cannot be expressed in the codec time base
// (1001 / floor(1001 x rate) must stay a positive int fraction).
constexpr double kMinFrameRate = 1.0;
constexpr double kMaxFrameRate = 1000.0;

// Below 1 picture per second (or a rate that is no number at all) the
// truncated key-frame interval would be 0; such encoders run at 1.
double usable_frame_rate(double rate)
{
    if (!std::isfinite(rate) || rate < kMinFrameRate) {
        return kMinFrameRate;
    }
    return std::min(rate, kMaxFrameRate);
}

int clamp_to_int(double v)
{
    if (!(v > std::numeric_limits<int>::min())) {
        return std::numeric_limits<int>::min();
    }
    if (v >= static_cast<double>(std::numeric_limits<int>::max())) {
        return std::numeric_limits<int>::max();
    }
    return static_cast<int>(v);
}

// The full-range "J" formats are the same layouts as the plain ones with
// another range; the scaler wants the plain format and the range apart
// (given a J format it warns and, when cached, rebuilds itself every call).
AVPixelFormat plain_format(AVPixelFormat fmt)
{
    switch (fmt) {
    case AV_PIX_FMT_YUVJ420P: return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P: return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P: return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P: return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P: return AV_PIX_FMT_YUV411P;
    default: return fmt;
    }
}

bool is_full_range_format(int fmt)
{
    return plain_format(static_cast<AVPixelFormat>(fmt)) != static_cast<AVPixelFormat>(fmt);
}

// A decoder says the range in the picture (JPEG always full, H.264 and
// H.265 by their signal-type flag); a picture that says nothing is full
// only in a J format, as every limited-range source is by default.
bool full_range_picture(const AVFrame* frame)
{
    if (frame->color_range != AVCOL_RANGE_UNSPECIFIED) {
        return frame->color_range == AVCOL_RANGE_JPEG;
    }
    return is_full_range_format(frame->format);
}

// Both ranges are set before the context is initialised: libswscale picks
// its conversion there, and for equal sizes and formats with equal ranges
// that is a plain copy which ranges set later on never leave.
SwsContext* make_scaler(int srcW, int srcH, AVPixelFormat srcFmt, bool srcFull, int dstW, int dstH,
    AVPixelFormat dstFmt, bool dstFull)
{
    SwsContextPtr sws(sws_alloc_context());
    if (!sws) {
        return nullptr;
    }
    SwsContext* c = sws.get();
    if (av_opt_set_int(c, "srcw", srcW, 0) < 0 || av_opt_set_int(c, "srch", srcH, 0) < 0
        || av_opt_set_int(c, "src_format", plain_format(srcFmt), 0) < 0 || av_opt_set_int(c, "dstw", dstW, 0) < 0
        || av_opt_set_int(c, "dsth", dstH, 0) < 0 || av_opt_set_int(c, "dst_format", plain_format(dstFmt), 0) < 0
        || av_opt_set_int(c, "src_range", srcFull ? 1 : 0, 0) < 0
        || av_opt_set_int(c, "dst_range", dstFull ? 1 : 0, 0) < 0
        || av_opt_set_int(c, "sws_flags", SWS_FAST_BILINEAR, 0) < 0) {
        return nullptr;
    }
    if (sws_init_context(c, nullptr, nullptr) < 0) {
        return nullptr;
    }
    return sws.release();
}

int automatic_bit_rate(AVCodecID id, int width, int height, double frameRate)
{
    const double pixels = static_cast<double>(width) * height;
    const bool large = pixels > 307199;
    double factor;
    if (id == AV_CODEC_ID_H264 || id == AV_CODEC_ID_HEVC) {
        factor = large ? 0.6 / 11 : 0.06;
    } else {
        factor = large ? 1.0 / 15 : 0.075;
    }
    return clamp_to_int(clamp_to_int(pixels * frameRate * factor) * 0.8);
}

char* dup_line(const std::string& line)
{
    if (line.empty()) {
        return nullptr;
    }
    char* out = static_cast<char*>(std::malloc(line.size() + 1));
    if (out) {
        std::memcpy(out, line.c_str(), line.size() + 1);
    }
    return out;
}

void set_private(AVCodecContext* ctx, const char* name, const char* value)
{
    av_opt_set(ctx->priv_data, name, value, 0);
}

} // namespace

CVideoEncoder::CVideoEncoder() : subscriberLock(sys_os_create_mutex()) {}

CVideoEncoder::~CVideoEncoder()
{
    close();
    {
        SysSemGuard guard(subscriberLock);
        subscribers.clear();
    }
    sys_os_destroy_sig_mutex(subscriberLock);
}

bool CVideoEncoder::init(const VideoEncodeParam* p)
{
    if (p == nullptr) {
        return false;
    }
    close();

    param = *p;
    param.width = param.width / 2 * 2;
    param.height = static_cast<int>(std::min<int64_t>(std::llabs(static_cast<int64_t>(param.height)),
                                        std::numeric_limits<int>::max()))
        & ~1;
    param.frameRate = usable_frame_rate(param.frameRate);
    keyInterval = std::max(1, static_cast<int>(param.frameRate));
    frameCount = 0;
    nextPts = 0;

    codecId = to_video_avcodecid(param.codec);
    const AVCodec* codec = avcodec_find_encoder(codecId);
    if (codec == nullptr) {
        log_print(LL_ERROR, "avcodec_find_encoder failed, %d\r\n", static_cast<int>(codecId));
        return false;
    }

    codecContext.reset(avcodec_alloc_context3(codec));
    if (!codecContext) {
        log_print(LL_ERROR, "avcodec_alloc_context3 failed\r\n");
        return false;
    }
    AVCodecContext* ctx = codecContext.get();

    if (codec->pix_fmts != nullptr && codec->pix_fmts[0] != AV_PIX_FMT_NONE) {
        pixFmt = codec->pix_fmts[0];
    } else {
        pixFmt = codecId == AV_CODEC_ID_MJPEG ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
    }

    const double rate = param.frameRate;
    int denominator = static_cast<int>(std::floor(1001.0 * rate));
    if (rate != std::floor(rate)) {
        denominator += 1;
    }

    ctx->codec_type = AVMEDIA_TYPE_VIDEO;
    ctx->codec_id = codecId;
    ctx->width = param.width;
    ctx->height = param.height;
    ctx->pix_fmt = static_cast<AVPixelFormat>(pixFmt);
    ctx->gop_size = keyInterval;
    ctx->time_base = AVRational{1001, denominator};
    ctx->framerate = AVRational{denominator, 1001};
    ctx->qmin = 3;
    ctx->qmax = 31;
    ctx->qcompress = 0.5f;
    ctx->qblur = 0.5f;
    ctx->b_quant_factor = 1.25f;
    ctx->b_quant_offset = 1.25f;
    ctx->i_quant_factor = -0.8f;
    ctx->i_quant_offset = 0.0f;
    ctx->bit_rate = param.bitrate > 0 ? static_cast<int64_t>(param.bitrate) * 1000
                                      : automatic_bit_rate(codecId, param.width, param.height, rate);

    switch (codecId) {
    case AV_CODEC_ID_MPEG4:
        ctx->profile = FF_PROFILE_MPEG4_SIMPLE;
        ctx->codec_tag = MKTAG('D', 'X', '5', '0');
        break;
    case AV_CODEC_ID_H264:
        ctx->thread_count = 1;
        ctx->profile = FF_PROFILE_H264_MAIN;
        set_private(ctx, "preset", "ultrafast");
        set_private(ctx, "tune", "zerolatency");
        // libx264 names its log threshold "log" ("log-level" is libx265's and
        // makes libx264 report a parse error at every open).
        set_private(ctx, "x264-params", "log=-1:open-gop=0");
        break;
    case AV_CODEC_ID_HEVC:
        ctx->profile = FF_PROFILE_HEVC_MAIN;
        set_private(ctx, "preset", "ultrafast");
        set_private(ctx, "tune", "zerolatency");
        set_private(ctx, "x265-params", "log-level=-1:open-gop=0");
        break;
    case AV_CODEC_ID_MJPEG:
        set_private(ctx, "huffman", "default");
        break;
    default: break;
    }
    // JPEG pictures are full range; the others are limited, and say so, so
    // that no receiver has to guess.
    fullRange = codecId == AV_CODEC_ID_MJPEG || is_full_range_format(pixFmt);
    ctx->color_range = fullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;

    // Parameter sets go into extradata, not in front of each key frame:
    // delivery inserts them per subscriber and the fmtp line is built from them.
    if (codecId != AV_CODEC_ID_MPEG4) {
        ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }

    if (avcodec_thread_open(ctx, codec) < 0) {
        log_print(LL_ERROR, "avcodec_thread_open failed, video encoder\r\n");
        codecContext.reset();
        return false;
    }
    packet.reset(av_packet_alloc());
    if (!packet) {
        codecContext.reset();
        return false;
    }
    opened = true;
    return true;
}

bool CVideoEncoder::prepareScaledFrame()
{
    if (scaledFrame) {
        // The codec may still hold a reference to the last picture.
        return av_frame_make_writable(scaledFrame.get()) >= 0;
    }
    FramePtr f(av_frame_alloc());
    if (!f) {
        log_print(LL_ERROR, "%s, av_frame_alloc failed\r\n", "encode");
        return false;
    }
    f->format = pixFmt;
    f->width = param.width;
    f->height = param.height;
    f->color_range = fullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    if (av_frame_get_buffer(f.get(), 0) < 0 || av_frame_make_writable(f.get()) < 0) {
        log_print(LL_ERROR, "%s, av_frame_get_buffer failed\r\n", "encode");
        return false;
    }
    scaledFrame = std::move(f);
    return true;
}

AVFrame* CVideoEncoder::convert(AVFrame* frame)
{
    if (!prepareScaledFrame()) {
        return nullptr;
    }
    // The context is kept while the source size, format and range stay the same.
    const bool srcFull = full_range_picture(frame);
    if (!swsContext || frame->width != swsSource.width || frame->height != swsSource.height
        || frame->format != swsSource.format || srcFull != swsSource.fullRange) {
        swsContext.reset(make_scaler(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), srcFull,
            param.width, param.height, static_cast<AVPixelFormat>(pixFmt), fullRange));
        swsSource = {frame->width, frame->height, frame->format, srcFull};
    }
    if (!swsContext) {
        // Never hand the encoder a picture in a size or format it was not opened for.
        log_print(LL_ERROR, "%s, sws_getContext failed\r\n", "encode");
        return nullptr;
    }
    const int rows = sws_scale(swsContext.get(), frame->data, frame->linesize, 0, frame->height, scaledFrame->data,
        scaledFrame->linesize);
    if (rows != param.height) {
        log_print(LL_ERROR, "%s, sws_scale failed\r\n", "encode");
        return nullptr;
    }
    scaledFrame->pts = frame->pts;
    scaledFrame->pkt_dts = frame->pkt_dts;
    return scaledFrame.get();
}

int CVideoEncoder::encode(AVFrame* frame)
{
    if (!opened) {
        return 0;
    }
    AVCodecContext* ctx = codecContext.get();

    AVFrame* pic = frame;
    if (pic != nullptr) {
        // A picture of the encoder's own size and format in the other range
        // is converted too: its levels would otherwise be read wrongly.
        if (pic->format != pixFmt || pic->width != param.width || pic->height != param.height
            || full_range_picture(pic) != fullRange) {
            pic = convert(pic);
            if (pic == nullptr) {
                return 0;
            }
        }

        if (frameCount % keyInterval == 0) {
            pic->key_frame = 1;
            pic->pict_type = AV_PICTURE_TYPE_I;
        } else {
            pic->key_frame = 0;
            pic->pict_type = AV_PICTURE_TYPE_P;
        }
        // Wraps after 2^31 pictures instead of overflowing; the phase of the
        // key frames restarts there, which nobody can notice.
        frameCount = frameCount == std::numeric_limits<int>::max() ? 0 : frameCount + 1;

        // The encoder numbers the pictures in its own time base. What they
        // arrive with is another clock (a file stream's time base, or none
        // at all from a capture) and, from a decoder of a stream with
        // B-frames, in decode order: MJPEG refuses a picture whose time goes
        // backwards and x264/x265 plan their bit budget from these times.
        // One picture is one tick of the time base: a longer step would make
        // the VOP times of MPEG-4 Part 2 play at a fraction of the rate and
        // give every picture a multiple of its share of the bit rate.
        pic->pts = nextPts;
        pic->pkt_dts = nextPts;
        ++nextPts;
    }

    // Flipping moves the caller's plane pointers; they are put back once the
    // codec has taken its own reference to the picture.
    uint8_t* savedData[3] = {};
    int savedLinesize[3] = {};
    const bool flip = pic != nullptr && param.flip != 0;
    if (flip) {
        for (int i = 0; i < 3; ++i) {
            savedData[i] = pic->data[i];
            savedLinesize[i] = pic->linesize[i];
            if (pic->data[i] == nullptr) {
                continue;
            }
            const int rows = i == 0 ? param.height : param.height / 2;
            pic->data[i] += static_cast<ptrdiff_t>(pic->linesize[i]) * (rows - 1);
            pic->linesize[i] = -pic->linesize[i];
        }
    }

    const int sent = avcodec_send_frame(ctx, pic);

    if (flip) {
        for (int i = 0; i < 3; ++i) {
            pic->data[i] = savedData[i];
            pic->linesize[i] = savedLinesize[i];
        }
    }

    if (sent < 0) {
        log_print(LL_ERROR, "%s, error sending a frame for encoding\r\n", "encode");
        return 0;
    }
    return receivePackets();
}

int CVideoEncoder::receivePackets()
{
    AVCodecContext* ctx = codecContext.get();
    AVPacket* pkt = packet.get();
    for (;;) {
        const int ret = avcodec_receive_packet(ctx, pkt);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) {
            return 1;
        }
        if (ret < 0) {
            log_print(LL_ERROR, "%s, error during encoding\r\n", "encode");
            return 0;
        }
        if (pkt->data != nullptr && pkt->size > 0) {
            deliverPacket(pkt->data, pkt->size);
        } else {
            log_print(LL_WARN, "%s, data is null\r\n", "encode");
        }
        av_packet_unref(pkt);
    }
}

int CVideoEncoder::encodeBuffer(uint8_t* data, bool swapChroma)
{
    if (!opened || data == nullptr) {
        return 0;
    }
    if (!inputFrame) {
        FramePtr f(av_frame_alloc());
        if (!f) {
            log_print(LL_ERROR, "%s, av_frame_alloc failed\r\n", "encodeBuffer");
            return 0;
        }
        f->width = param.srcWidth;
        f->height = param.srcHeight;
        f->format = param.srcPixFmt;
        inputFrame = std::move(f);
    }
    AVFrame* f = inputFrame.get();
    if (av_image_fill_arrays(f->data, f->linesize, data, static_cast<AVPixelFormat>(param.srcPixFmt),
            param.srcWidth, param.srcHeight, 1)
        < 0) {
        log_print(LL_ERROR, "%s, av_image_fill_arrays failed\r\n", "encodeBuffer");
        return 0;
    }
    if (swapChroma) {
        std::swap(f->data[1], f->data[2]);
        std::swap(f->linesize[1], f->linesize[2]);
    }
    return encode(f);
}

void CVideoEncoder::deliverPacket(uint8_t* data, int size)
{
    if (data == nullptr || size <= 0) {
        return;
    }
    uint8_t* extradata = nullptr;
    int extradataSize = 0;
    if (codecContext && (codecId == AV_CODEC_ID_H264 || codecId == AV_CODEC_ID_HEVC)
        && codecContext->extradata_size > 8 && codecContext->extradata != nullptr) {
        extradata = codecContext->extradata;
        extradataSize = codecContext->extradata_size;
    }
    const std::span<const uint8_t> unit(data, static_cast<size_t>(size));

    SysSemGuard guard(subscriberLock);
    for (Subscriber& s : subscribers) {
        if (s.callback == nullptr) {
            continue;
        }
        if (extradata != nullptr && s.paramSets.before(unit)) {
            s.callback(extradata, extradataSize, 0, s.userData);
        }
        s.callback(data, size, 1, s.userData);
    }
}

void CVideoEncoder::addCallback(VideoEncoderCallback callback, void* userData)
{
    SysSemGuard guard(subscriberLock);
    const bool listed = std::any_of(subscribers.begin(), subscribers.end(),
        [&](const Subscriber& s) { return s.callback == callback && s.userData == userData; });
    if (!listed) {
        // Each subscriber gets the parameter sets ahead of its own first unit.
        subscribers.push_back(Subscriber{
            ParamSetInjector(to_video_codec(codecId), ParamSetInjector::Rule::EveryKeyUnit), callback, userData});
    }
}

void CVideoEncoder::delCallback(VideoEncoderCallback callback, void* userData)
{
    SysSemGuard guard(subscriberLock);
    std::erase_if(subscribers,
        [&](const Subscriber& s) { return s.callback == callback && s.userData == userData; });
}

char* CVideoEncoder::getAuxSDPLine(int payloadType)
{
    if (!codecContext || codecContext->extradata == nullptr || codecContext->extradata_size <= 0) {
        return nullptr;
    }
    const std::span<const uint8_t> extradata(codecContext->extradata,
        static_cast<size_t>(codecContext->extradata_size));
    switch (codecId) {
    case AV_CODEC_ID_H264: return dup_line(fmtp_h264_line(payloadType, extradata));
    case AV_CODEC_ID_HEVC:
        // The shared builder wants more than 22 bytes; VPS, SPS and PPS
        // together are always longer than that.
        return extradata.size() > 11 ? dup_line(fmtp_h265_line(payloadType, extradata)) : nullptr;
    case AV_CODEC_ID_MPEG4: return dup_line(fmtp_mpeg4_line(payloadType, extradata));
    default: return nullptr;
    }
}

void CVideoEncoder::close()
{
    if (opened && codecContext && codecContext->codec != nullptr) {
        // Pictures still inside the codec reach the subscribers.
        const int ret = avcodec_send_frame(codecContext.get(), nullptr);
        if (ret >= 0) {
            receivePackets();
        } else if (ret != AVERROR_EOF) { // AVERROR_EOF: already drained by encode(nullptr)
            log_print(LL_ERROR, "%s, error sending a frame for encoding\r\n", "encode");
        }
    }
    codecContext.reset();
    inputFrame.reset();
    scaledFrame.reset();
    swsContext.reset();
    packet.reset();
    opened = false;
}

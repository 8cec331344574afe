/*
 * Feeds encoded packets to libavcodec and hands each decoded picture to the callback, copying it
 * to system memory first when it was decoded on a device. An init must succeed before decode() or
 * flush() does anything, and a new init closes the old codec first. Both calls, and close(), go
 * through sendPacket(), which pushes a packet and lets readFrame() empty the codec, so callbacks
 * run inside these calls. Hardware setup happens between allocating and opening the codec context.
 * Decoders share a count of devices in use, kept under one global lock.
 */
#include "media/video_decoder.h"

#include "base/log.h"
#include "base/log_limit.h"
#include "base/sys_os.h"
#include "bitstream/video_size.h"
#include "media/codec_map.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

extern "C" {
#include <libavutil/hwcontext.h>
}

namespace {

// At most this many decoders hold a hardware device at once; the rest decode
// on the CPU. Guarded by the hardware decoder lock.
constexpr int kMaxHwDecoders = 2;
// Goes up in tryHwDevice together with setting hwDeviceContext, and down in close() only when that
// pointer is set, so each held device counts once.
int g_hwDecodersInUse = 0;

// Tries of avcodec_send_packet that may answer "try again" before the packet
// is given up, so a decoder that never takes input cannot block its thread.
constexpr int kSendTries = 4;

SysSem hw_lock() { return sys_os_global_mutex(SysGlobalLock::HwDecoder); }

} // namespace

CVideoDecoder::CVideoDecoder() = default;

CVideoDecoder::~CVideoDecoder() { close(); }

bool CVideoDecoder::init(int codec, const uint8_t* extradata, int extradataLen, int hwChoice)
{
    return init(to_video_avcodecid(codec), extradata, extradataLen, hwChoice);
}

bool CVideoDecoder::init(AVCodecID codecId, const uint8_t* extradata, int extradataLen, int hwChoice)
{
    // A decoder that is initialised again drains its old pictures to the callback and gives its
    // device slot back before it asks for a new one.
    close();
    const bool hasExtradata = extradata != nullptr && extradataLen > 0;

    int width = 0;
    int height = 0;
    if (hasExtradata) {
        avc_parse_video_size(to_video_codec(codecId), extradata, static_cast<uint32_t>(extradataLen), &width,
            &height);
    }

    m_pCodec = avcodec_find_decoder(codecId);
    if (m_pCodec == nullptr) {
        log_print(LL_ERROR, "%s, m_pCodec is NULL\r\n", "init");
        return false;
    }
    codecContext.reset(avcodec_alloc_context3(m_pCodec));
    if (!codecContext) {
        log_print(LL_ERROR, "%s, avcodec_alloc_context3 failed\r\n", "init");
        return false;
    }
    AVCodecContext* ctx = codecContext.get();
    ctx->flags2 |= AV_CODEC_FLAG2_FAST;
    ctx->width = width;
    ctx->height = height;
    // The codec is asked not to hold pictures back for reordering, and to hand out damaged
    // pictures instead of dropping them.
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY | AV_CODEC_FLAG_OUTPUT_CORRUPT;
    // Decoded frames are always reference-counted in this libavcodec, so the
    // old "refcounted_frames" switch no longer exists and is not set.

    if (hwChoice != HW_DECODE_NONE && hwDecoderInit(hwChoice) < 0) {
        // Not fatal: tryHwDevice changes the context only after its last step that can fail, so
        // the codec still opens below, in software.
        log_print(LL_WARN, "%s, hwDecoderInit failed\r\n", "init");
    }

    if (hasExtradata) {
        // Parsers may read past the end, so the copy gets zeroed padding: with a padding of 64, 40
        // bytes of extradata take 104. It must come from the av_malloc family because the context
        // frees it.
        const size_t padded = static_cast<size_t>(extradataLen) + std::max(64, AV_INPUT_BUFFER_PADDING_SIZE);
        auto* copy = static_cast<uint8_t*>(av_mallocz(padded));
        if (copy == nullptr) {
            log_print(LL_ERROR, "%s, av_mallocz failed\r\n", "init");
            close();
            return false;
        }
        std::memcpy(copy, extradata, static_cast<size_t>(extradataLen));
        ctx->extradata = copy; // freed with the context
        ctx->extradata_size = extradataLen;
    }

    if (avcodec_thread_open(ctx, m_pCodec) < 0) {
        log_print(LL_ERROR, "%s, avcodec_thread_open failed\r\n", "init");
        // As opened is still false, close() drains nothing here; it frees the context and returns
        // a device slot that was already taken.
        close();
        return false;
    }

    frame.reset(av_frame_alloc());
    swFrame.reset(av_frame_alloc());
    packet.reset(av_packet_alloc());
    if (!frame || !swFrame || !packet) {
        log_print(LL_ERROR, "%s, av_frame_alloc failed\r\n", "init");
        close();
        return false;
    }
    opened = true;
    return true;
}

// Returns a negative value on failure and leaves the decoder unchanged. The caller holds the
// hardware decoder lock, since success raises the shared count.
int CVideoDecoder::tryHwDevice(const char* name, bool quiet)
{
    // In the automatic mode each device is only a guess: its failures are
    // details, and the caller reports the fall-back to software once.
    const int warn = quiet ? LL_DEBUG : LL_WARN;
    const int error = quiet ? LL_DEBUG : LL_ERROR;

    const AVHWDeviceType type = av_hwdevice_find_type_by_name(name);
    if (type == AV_HWDEVICE_TYPE_NONE) {
        log_print(warn, "%s, hwdevice type %s not support\r\n", "init", name);
        for (AVHWDeviceType t = av_hwdevice_iterate_types(AV_HWDEVICE_TYPE_NONE); t != AV_HWDEVICE_TYPE_NONE;
             t = av_hwdevice_iterate_types(t)) {
            log_print(quiet ? LL_DEBUG : LL_INFO, "%s, %s\r\n", "init", av_hwdevice_get_type_name(t));
        }
        return -1;
    }

    AVPixelFormat pixFmt = AV_PIX_FMT_NONE;
    // The list of configurations ends with null. The one wanted matches the device type and works
    // from a device context alone; its pixel format is what getHWFormat later picks and readFrame
    // recognises.
    for (int i = 0;; ++i) {
        const AVCodecHWConfig* config = avcodec_get_hw_config(m_pCodec, i);
        if (config == nullptr) {
            break;
        }
        if ((config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) != 0 && config->device_type == type) {
            pixFmt = config->pix_fmt;
            break;
        }
    }
    if (pixFmt == AV_PIX_FMT_NONE) {
        log_print(warn, "%s, decoder %s does not support device type %s\r\n", "init", m_pCodec->name, name);
        return -1;
    }

    AVBufferRef* device = nullptr;
    const int ret = av_hwdevice_ctx_create(&device, type, nullptr, nullptr, 0);
    if (ret < 0) {
        log_print(error, "%s, Failed to create specified HW device, type=%s\r\n", "init", name);
        return ret;
    }
    // Two references are needed: the codec context releases its own when freed, and
    // hwDeviceContext keeps the other.
    AVBufferRef* own = av_buffer_ref(device);
    if (own == nullptr) {
        av_buffer_unref(&device);
        return AVERROR(ENOMEM);
    }
    hwPixFmt = pixFmt;
    hwDeviceContext.reset(device);
    // Lets the static getHWFormat find this object's hwPixFmt.
    codecContext->opaque = this;
    codecContext->get_format = &CVideoDecoder::getHWFormat;
    codecContext->hw_device_ctx = own;
    ++g_hwDecodersInUse;
    return ret;
}

int CVideoDecoder::hwDecoderInit(int choice)
{
    // Held across device creation, so that checking the limit and raising the count are one step
    // for all threads.
    SysSemGuard guard(hw_lock());
    if (kMaxHwDecoders == 0 || g_hwDecodersInUse >= kMaxHwDecoders) {
        // Reaching the limit is no failure: with two devices in use, a third decoder gets 0 here,
        // logs no warning and opens without a device.
        return 0;
    }
    switch (choice) {
    case HW_DECODE_VAAPI: return tryHwDevice("vaapi", false);
    case HW_DECODE_OPENCL: return tryHwDevice("opencl", false);
    case HW_DECODE_AUTO: {
        const int ret = tryHwDevice("vaapi", true);
        return ret >= 0 ? ret : tryHwDevice("opencl", true);
    }
    default: return tryHwDevice("", false);
    }
}

// Picks from the codec's list, which ends with AV_PIX_FMT_NONE: the device format first, then
// plain 4:2:0, then a full-range format, then whatever comes first. Any choice but the first
// leaves the device unused for these pictures.
AVPixelFormat CVideoDecoder::getHWFormat(AVCodecContext* ctx, const AVPixelFormat* formats)
{
    if (formats == nullptr || formats[0] == AV_PIX_FMT_NONE) {
        log_print(LL_ERROR, "%s, Failed to get HW surface format\r\n", "getHWFormat");
        return AV_PIX_FMT_NONE;
    }
    const auto* self = static_cast<const CVideoDecoder*>(ctx->opaque);
    for (const AVPixelFormat* p = formats; *p != AV_PIX_FMT_NONE; ++p) {
        if (self != nullptr && *p == self->hwPixFmt) {
            return *p;
        }
    }
    for (const AVPixelFormat* p = formats; *p != AV_PIX_FMT_NONE; ++p) {
        if (*p == AV_PIX_FMT_YUV420P) {
            return *p;
        }
    }
    for (const AVPixelFormat* p = formats; *p != AV_PIX_FMT_NONE; ++p) {
        if (*p == AV_PIX_FMT_YUVJ420P || *p == AV_PIX_FMT_YUVJ422P) {
            return *p;
        }
    }
    return formats[0];
}

// "Try again" means that the codec has output waiting, so readFrame() empties it and the same
// packet is sent once more. A null packet starts draining, and readFrame() then delivers what is
// left.
int CVideoDecoder::sendPacket(const AVPacket* pkt)
{
    for (int tries = 0; tries < kSendTries; ++tries) {
        const int ret = avcodec_send_packet(codecContext.get(), pkt);
        if (ret == AVERROR(EAGAIN)) {
            if (!readFrame()) {
                return 0;
            }
            continue;
        }
        if (ret < 0) {
            return 0;
        }
        return readFrame();
    }
    return 0;
}

int CVideoDecoder::decode(const uint8_t* data, int len, int64_t timestamp)
{
    // An empty packet would put the codec into its draining state and end
    // the stream for every later call; it is refused instead.
    if (!opened || data == nullptr || len <= 0) {
        return 0;
    }
    const size_t need = static_cast<size_t>(len) + AV_INPUT_BUFFER_PADDING_SIZE;
    if (inputBuffer.size() < need) {
        inputBuffer.resize(need);
    }
    std::memcpy(inputBuffer.data(), data, static_cast<size_t>(len));
    // Cleared on every call, because a short frame after a longer one would otherwise be followed
    // by old bytes.
    std::memset(inputBuffer.data() + len, 0, AV_INPUT_BUFFER_PADDING_SIZE);

    AVPacket* pkt = packet.get();
    av_packet_unref(pkt);
    pkt->data = inputBuffer.data();
    pkt->size = len;
    pkt->pts = timestamp;
    pkt->dts = timestamp;
    const int ret = sendPacket(pkt);
    // The packet only borrowed inputBuffer, and libavcodec copies data that is not
    // reference-counted. Clearing the pointer keeps it from dangling when the buffer grows.
    pkt->data = nullptr;
    pkt->size = 0;
    return ret;
}

// Returns 1 once the codec has nothing more to give, even if no picture came out; one packet may
// yield none or several.
int CVideoDecoder::readFrame()
{
    AVCodecContext* ctx = codecContext.get();
    for (;;) {
        const int ret = avcodec_receive_frame(ctx, frame.get());
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) {
            return 1;
        }
        if (ret < 0) {
            LOG_LIMITED(LL_ERROR, "%s, avcodec_receive_frame, ret=%d\r\n", "readFrame", ret);
            return 0;
        }
        AVFrame* picture = frame.get();
        if (hwPixFmt != AV_PIX_FMT_NONE && frame->format == hwPixFmt) {
            const int t = av_hwframe_transfer_data(swFrame.get(), frame.get(), 0);
            if (t < 0) {
                LOG_LIMITED(LL_ERROR, "%s, error transferring the data to system memory, ret=%d\r\n", "readFrame", t);
                av_frame_unref(frame.get());
                return 0;
            }
            // The transfer fills in only the picture data, so the times are carried over by hand.
            swFrame->pts = frame->pts;
            swFrame->pkt_dts = frame->pkt_dts;
            picture = swFrame.get();
        }
        if (callback != nullptr) {
            callback(picture, userData);
        }
        // Without buffers of its own, swFrame gets new ones of the right size at the next
        // transfer.
        av_frame_unref(swFrame.get());
        av_frame_unref(frame.get());
    }
}

void CVideoDecoder::flush()
{
    if (!opened || !codecContext) {
        return;
    }
    sendPacket(nullptr);
    // Leaves the draining state, so that the codec takes packets again.
    avcodec_flush_buffers(codecContext.get());
}

void CVideoDecoder::close()
{
    // The callback may run from here, also out of the destructor, so userData must outlive the
    // decoder or the callback be cleared first.
    if (opened && codecContext && codecContext->codec != nullptr) {
        // Pictures still held by the decoder reach the callback first.
        sendPacket(nullptr);
    }
    codecContext.reset();
    frame.reset();
    swFrame.reset();
    packet.reset();
    // Failed inits and repeated closes hold no device and must not lower the count.
    if (hwDeviceContext) {
        hwDeviceContext.reset();
        SysSemGuard guard(hw_lock());
        --g_hwDecodersInUse;
    }
    hwPixFmt = AV_PIX_FMT_NONE;
    m_pCodec = nullptr;
    opened = false;
}

// The media proxy's pass-or-transcode decision: what each video and audio
// unit from the client goes through, whether a medium passes as the source
// sends it or is decoded and encoded again to the pushers' target, and the
// codecs that do it.

#include "relay/media_proxy.h"

#include "base/codec_ids.h"
#include "base/log.h"
#include "base/media_kind.h"
#include "base/url.h"
#include "bitstream/video_size.h"
#include "media/audio_decoder.h"
#include "media/audio_encoder/audio_encoder.h"
#include "media/video_decoder.h"
#include "media/video_encoder.h"
#include "rtp/rtp_jpeg_scan.h"

#include <algorithm>
#include <cstdint>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/pixfmt.h>
#include <libavutil/samplefmt.h>
}

namespace {

// Sends each unit from the current client either unchanged to the subscribers, or into a decoder
// whose frames go to an encoder whose output reaches the same subscribers. The choice is made per
// medium from the first unit that allows it and is then kept in video_state_ or audio_state_. Both
// unit handlers hold media_lock_ from the choice to the hand-over, and the SDP line getters take
// the same lock, so they see a transcoder either absent or complete.
constexpr double kDefaultFrameRate = 25.0;

} // namespace

// Pass-through subscribers run with media_lock_ and subscriber_lock_ held. Both are plain mutexes,
// so a callback must not ask for an SDP line or add or remove a subscriber on the same thread.
void CMediaProxy::onVideo(const ClientLink& link, const uint8_t* data, size_t size)
{
    if (!current(link) || size == 0) {
        return;
    }
    std::lock_guard<std::mutex> guard(media_lock_);
    // Tried again with each unit until both sides are known, since a unit need not carry the size.
    if (source_.width == 0 || source_.height == 0) {
        avc_parse_video_size(source_.video_codec, data, static_cast<uint32_t>(size), &source_.width, &source_.height);
    }
    switch (needVideoRecodec(*link.client, data, size)) {
    case RECODEC_TRANSCODE: video_decoder_->decode(data, static_cast<int>(size), AV_NOPTS_VALUE); break;
    case RECODEC_PASS: deliverPassThrough(*link.client, data, size); break;
    default: break; // nothing can be done with it before the size is known
    }
}

void CMediaProxy::onAudio(const ClientLink& link, const uint8_t* data, size_t size)
{
    if (!current(link) || size == 0) {
        return;
    }
    std::lock_guard<std::mutex> guard(media_lock_);
    // needAudioRecodec has no undecided result, so a unit that gets here is either decoded or
    // delivered, not dropped.
    if (needAudioRecodec() == RECODEC_TRANSCODE) {
        audio_decoder_->decodeBuffer(data, static_cast<int>(size), AV_NOPTS_VALUE);
    } else {
        deliver(data, size, MEDIA_KIND_AUDIO);
    }
}

// Needs media_lock_ held, as it writes source_, settings_ and the codec members. It returns
// undecided only when a video target is set and the picture size is still unknown; any other
// outcome is stored and answers all later units.
int CMediaProxy::needVideoRecodec(ProtocolClient& client, const uint8_t* data, size_t size)
{
    if (video_state_ != RECODEC_UNDECIDED) {
        return video_state_;
    }
    // JPEG goes out as RTP/JPEG, which cannot describe every JPEG: what the
    // first picture is tells, for the whole session. A picture refused
    // picture after picture would mean nothing ever arrives.
    bool reencode = false;
    RtpJpegVerdict verdict;
    if (source_.video_codec == VIDEO_CODEC_JPEG) {
        // The cap keeps a size above INT32_MAX from turning negative in the cast to int.
        verdict = rtp_jpeg_check(data, static_cast<int>(std::min<size_t>(size, INT32_MAX)));
        if ((source_.width == 0 || source_.height == 0) && verdict.width > 0 && verdict.height > 0) {
            // Only a baseline frame header gives the size otherwise.
            source_.width = verdict.width;
            source_.height = verdict.height;
        }
        // The encoder is set up with a picture size, so without one the verdict does not lead to
        // re-encoding.
        if (verdict.fit == RtpJpegFit::Reencode && source_.width > 0 && source_.height > 0) {
            reencode = true;
        }
    }
    ProxySettings& s = settings_;
    VideoEncodeParam param {};
    // Unless both the target flag and the video bit are set, the target's codec and size are
    // ignored; its frame rate and bit rate still serve a JPEG re-encode.
    if (!(s.flags & PROXY_FLAG_TARGET) || !(s.media_flags & PROXY_MEDIA_VIDEO)) {
        // The source's own codec at its own size.
        if (!reencode) {
            video_state_ = RECODEC_PASS;
            return RECODEC_PASS;
        }
        param.codec = VIDEO_CODEC_JPEG;
        param.width = source_.width;
        param.height = source_.height;
        param.frameRate = s.frame_rate > 0 ? s.frame_rate : kDefaultFrameRate;
        param.bitrate = s.video_bitrate;
        sayJpegReencode(verdict.reason);
        return openVideoTranscoder(client, param);
    }
    // The target may leave fields to the source, so the size must be known before they are filled.
    // video_state_ stays undecided and the next unit asks again.
    if (source_.width == 0 || source_.height == 0) {
        return RECODEC_UNDECIDED;
    }
    if (s.video_codec == VIDEO_CODEC_NONE) {
        s.video_codec = source_.video_codec;
    }
    // The defaults are written into settings_ itself, each side on its own: a target of 1280x0 for
    // a 1920x1080 source becomes 1280x1080, with no scaling of the height.
    if (s.width == 0) {
        s.width = source_.width;
    }
    if (s.height == 0) {
        s.height = source_.height;
    }
    if (!(s.frame_rate > 0)) {
        s.frame_rate = kDefaultFrameRate;
    }
    // Frame rate and bit rate do not count here: a 1920x1080 H.264 source with a target of the
    // same codec and size passes even if the target asks for 15 frames a second.
    if (s.video_codec == source_.video_codec && s.width == source_.width && s.height == source_.height) {
        if (!reencode) {
            video_state_ = RECODEC_PASS;
            return RECODEC_PASS;
        }
        sayJpegReencode(verdict.reason);
    }
    param.codec = s.video_codec;
    param.width = s.width;
    param.height = s.height;
    param.frameRate = s.frame_rate;
    param.bitrate = s.video_bitrate;
    return openVideoTranscoder(client, param);
}

// Strips the user name and password from the URL before it goes into the log line.
void CMediaProxy::sayJpegReencode(const char* reason) const
{
    char safe[256];
    url_strip_userinfo(settings_.url.c_str(), safe, sizeof(safe));
    log_print(LL_INFO, "%s, %s: RTP/JPEG cannot carry its pictures (%s), re-encoding them to baseline jpeg at %dx%d\r\n",
        "needVideoRecodec", safe, reason, source_.width, source_.height);
}

// param: the target codec, size, rate and bit rate.
int CMediaProxy::openVideoTranscoder(ProtocolClient& client, VideoEncodeParam param)
{
    // Both codecs are built in locals and become members only once both have started, so a failure
    // leaves video_encoder_ empty and the SDP line still describes the source.
    auto decoder = std::make_unique<CVideoDecoder>();
    // The span views param_sets_, which the next sourceParamSets call overwrites.
    const std::span<const uint8_t> extradata = sourceParamSets(client, kH264ParamSetLimit);
    if (!decoder->init(source_.video_codec, extradata.data(), static_cast<int>(extradata.size()), HW_DECODE_AUTO)) {
        log_print(LL_ERROR, "%s, video decoder init failed\r\n", "needVideoRecodec");
        // The failure is stored as a pass, so the codecs are not tried again for later units.
        video_state_ = RECODEC_PASS;
        return RECODEC_PASS;
    }
    auto encoder = std::make_unique<CVideoEncoder>();
    param.srcWidth = source_.width;
    param.srcHeight = source_.height;
    param.srcPixFmt = AV_PIX_FMT_YUV420P;
    param.flip = 0;
    if (!encoder->init(&param)) {
        log_print(LL_ERROR, "%s, video encoder init failed\r\n", "needVideoRecodec");
        video_state_ = RECODEC_PASS;
        return RECODEC_PASS;
    }
    // Moving the unique_ptrs leaves the codec objects where they are, so callbacks set here stay
    // valid. The first decode comes after this method returns, when decodedVideo finds
    // video_encoder_ in place.
    decoder->callback = decodedVideo;
    decoder->userData = this;
    encoder->addCallback(encodedVideo, this);
    video_decoder_ = std::move(decoder);
    video_encoder_ = std::move(encoder);
    video_state_ = RECODEC_TRANSCODE;
    return RECODEC_TRANSCODE;
}

int CMediaProxy::needAudioRecodec()
{
    if (audio_state_ != RECODEC_UNDECIDED) {
        return audio_state_;
    }
    ProxySettings& s = settings_;
    if (!(s.flags & PROXY_FLAG_TARGET) || !(s.media_flags & PROXY_MEDIA_AUDIO)) {
        audio_state_ = RECODEC_PASS;
        return RECODEC_PASS;
    }
    if (s.audio_codec == AUDIO_CODEC_NONE) {
        s.audio_codec = source_.audio_codec;
    }
    // G.711 goes out on its static payload types, which fix 8000 Hz mono;
    // taking the source's rate would send a 44.1 kHz AAC source's tone at a
    // fifth of its pitch.
    const bool g711 = s.audio_codec == AUDIO_CODEC_G711U || s.audio_codec == AUDIO_CODEC_G711A;
    if (s.sample_rate == 0) {
        s.sample_rate = g711 ? 8000 : source_.sample_rate;
    }
    if (s.channels == 0) {
        s.channels = g711 ? 1 : source_.channels;
    }
    // Compared after the defaults are filled in: 8000 Hz mono G.711 with an open target passes,
    // while the same codec at 16000 Hz is transcoded down to 8000.
    if (s.audio_codec == source_.audio_codec && s.sample_rate == source_.sample_rate
        && s.channels == source_.channels) {
        audio_state_ = RECODEC_PASS;
        return RECODEC_PASS;
    }

    // As for video, the members are set only after both inits succeed, and a failure settles on
    // passing for good.
    auto decoder = std::make_unique<CAudioDecoder>();
    if (!decoder->init(source_.audio_codec, source_.sample_rate, source_.channels, source_.g726_bits)) {
        log_print(LL_ERROR, "%s, audio decoder init failed\r\n", "needAudioRecodec");
        audio_state_ = RECODEC_PASS;
        return RECODEC_PASS;
    }
    auto encoder = std::make_unique<CAudioEncoder>();
    AudioEncodeParam param {};
    param.srcSampleRate = source_.sample_rate;
    param.srcChannels = source_.channels;
    param.srcSampleFmt = AV_SAMPLE_FMT_S16;
    param.codec = s.audio_codec;
    param.sampleRate = s.sample_rate;
    param.channels = s.channels;
    param.bitrate = s.audio_bitrate;
    param.sampleFmt = AV_SAMPLE_FMT_S16;
    if (!encoder->init(&param)) {
        log_print(LL_ERROR, "%s, audio encoder init failed\r\n", "needAudioRecodec");
        audio_state_ = RECODEC_PASS;
        return RECODEC_PASS;
    }
    decoder->setCallback(decodedAudio, this);
    encoder->addCallback(encodedAudio, this);
    audio_decoder_ = std::move(decoder);
    audio_encoder_ = std::move(encoder);
    audio_state_ = RECODEC_TRANSCODE;
    return RECODEC_TRANSCODE;
}

// Middle of the chain: the frame goes to the encoder, whose output encodedVideo delivers.
void CMediaProxy::decodedVideo(AVFrame* frame, void* user)
{
    static_cast<CMediaProxy*>(user)->video_encoder_->encode(frame);
}

void CMediaProxy::decodedAudio(AVFrame* frame, void* user)
{
    static_cast<CMediaProxy*>(user)->audio_encoder_->encode(frame);
}

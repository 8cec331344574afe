// The media proxy's SDP lines: the "a=fmtp:" line of the video and of the
// audio it delivers, from its encoders when it transcodes, else from what
// its client learnt of the source.

#include "relay/media_proxy.h"

#include "base/codec_ids.h"
#include "base/log.h"
#include "media/audio_encoder/audio_encoder.h"
#include "media/demux_fmtp.h"
#include "media/video_encoder.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iterator>
#include <string>

namespace {

// The two-byte AAC-LC AudioSpecificConfig for a rate and channel count.
std::array<uint8_t, 2> aac_lc_config(int rate, int channels)
{
    static constexpr int kRates[] = { 96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025,
        8000, 7350 };
    constexpr int kAacLc = 2;
    constexpr int kIndex44100 = 4;
    const auto* found = std::ranges::find(kRates, rate);
    const int index = found != std::end(kRates) ? static_cast<int>(found - std::begin(kRates)) : kIndex44100;
    return { static_cast<uint8_t>((kAacLc << 3) | (index >> 1)),
        static_cast<uint8_t>(((index & 1) << 7) | ((channels & 0x0F) << 3)) };
}

// A line the codec classes made (newly allocated), taken over.
std::string take_line(char* line)
{
    std::string text = line ? line : "";
    std::free(line);
    return text;
}

} // namespace

std::string CMediaProxy::getVideoAuxSDPLine(int payloadType)
{
    std::lock_guard<std::mutex> media(media_lock_);
    if (video_encoder_) {
        return take_line(video_encoder_->getAuxSDPLine(payloadType));
    }
    std::lock_guard<std::mutex> guard(client_lock_);
    if (!conn_.client) {
        return {};
    }
    ProtocolClient& client = *conn_.client;
    switch (source_.video_codec) {
    case VIDEO_CODEC_H264: return fmtp_h264_line(payloadType, sourceParamSets(client, kH264ParamSetLimit));
    case VIDEO_CODEC_H265: return fmtp_h265_line(payloadType, sourceParamSets(client, kH265ParamSetLimit));
    case VIDEO_CODEC_MP4: {
        const std::string params = client.mp4_fmtp();
        if (params.empty()) {
            log_print(LL_ERROR, "%s, get_mp4_sdp_desc failed\r\n", "getMP4AuxSDPLine");
            return {};
        }
        return "a=fmtp:" + std::to_string(payloadType) + " " + params;
    }
    default: return {};
    }
}

std::string CMediaProxy::getAudioAuxSDPLine(int payloadType)
{
    std::lock_guard<std::mutex> media(media_lock_);
    if (audio_encoder_) {
        return take_line(audio_encoder_->getAuxSDPLine(payloadType));
    }
    if (source_.audio_codec != AUDIO_CODEC_AAC) {
        return {};
    }
    std::lock_guard<std::mutex> guard(client_lock_);
    if (!conn_.client) {
        return fmtp_aac_line(payloadType, aac_lc_config(8000, 1));
    }
    const std::span<const uint8_t> config = conn_.client->aac_config();
    if (!config.empty()) {
        return fmtp_aac_line(payloadType, config);
    }
    return fmtp_aac_line(payloadType, aac_lc_config(source_.sample_rate, source_.channels));
}

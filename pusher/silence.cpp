#include "pusher/silence.h"

#include "base/hqueue.h"
#include "base/log.h"
#include "base/sys_os.h"
#include "media/codec_map.h"
#include "pusher/media_queue.h"

#include <cstring>

namespace {

// Bytes that decode to silence. A zero byte would be near full scale in
// G.711 and noise in G.722.
constexpr uint8_t kAlawSilence = 0xD5;
constexpr uint8_t kUlawSilence = 0xFF;
constexpr uint8_t kG722Silence = 0xFF;
constexpr uint8_t kG726Silence = 0x00;
// A silent AAC LC raw frame and a silent Opus packet.
constexpr uint8_t kAacSilence[] = { 0x21, 0x10, 0x04, 0x60, 0x8C, 0x1C };
constexpr uint8_t kOpusSilence[] = { 0xFC, 0xFF, 0xFE };
constexpr size_t kMaxSilenceBytes = 4096;

void* rtsp_silence_thread(void* arg)
{
    auto* rua = static_cast<RSPUA*>(arg);
    // A generator that makes the audio queue also takes it down.
    const bool owns_queue = rua->audio_queue == nullptr;
    if (owns_queue) {
        rtsp_media_create_queues(rua, kLiveQueueUnits, rua->has(RUA_HAS_AUDIO) ? HQ_GET_WAIT : HQ_GET_WAIT | HQ_PUT_WAIT);
    }
    uint8_t frame[kMaxSilenceBytes];
    const size_t len =
        rtsp_silence_frame(rua->audio.codec, rua->audio.channels, rua->audio.bitrate, frame, sizeof(frame));
    // With a waiting put the audio send thread sets the pace: one frame per
    // 1024 samples of playing time.
    while (rua->running && !rua->silence_stop && len > 0) {
        rtsp_media_put_frame(rua, MEDIA_KIND_AUDIO, frame, len, kSilenceFrameSamples, 1);
        sys_os_sleep_ms(1);
    }
    if (owns_queue) {
        rtsp_media_stop_medium(rua, MEDIA_KIND_AUDIO);
    }
    log_print(LL_DEBUG, "%s, exit\r\n", "rtsp_silence_thread");
    rua->silence_thread = 0;
    return nullptr;
}

} // namespace

size_t rtsp_silence_frame(int codec, int channels, int bitrate, uint8_t* buf, size_t size)
{
    const size_t ch = channels > 0 ? static_cast<size_t>(channels) : 1;
    size_t len = 0;
    uint8_t fill = 0;
    switch (codec) {
    case AUDIO_CODEC_G711A:
        len = 1024 * ch;
        fill = kAlawSilence;
        break;
    case AUDIO_CODEC_G711U:
        len = 1024 * ch;
        fill = kUlawSilence;
        break;
    case AUDIO_CODEC_G726:
        // 1024 code words of the configured size: a frame of another length
        // would not cover the samples its timestamp claims.
        len = static_cast<size_t>(kSilenceFrameSamples / 8 * g726_code_bits(bitrate)) * ch;
        fill = kG726Silence;
        break;
    case AUDIO_CODEC_G722:
        len = 512 * ch;
        fill = kG722Silence;
        break;
    case AUDIO_CODEC_AAC:
        if (size < sizeof(kAacSilence)) {
            return 0;
        }
        std::memcpy(buf, kAacSilence, sizeof(kAacSilence));
        return sizeof(kAacSilence);
    case AUDIO_CODEC_OPUS:
        if (size < sizeof(kOpusSilence)) {
            return 0;
        }
        std::memcpy(buf, kOpusSilence, sizeof(kOpusSilence));
        return sizeof(kOpusSilence);
    default:
        return 0;
    }
    if (len > kMaxSilenceBytes) {
        len = kMaxSilenceBytes;
    }
    if (len > size) {
        return 0;
    }
    std::memset(buf, fill, len);
    return len;
}

bool rtsp_silence_start(RSPUA* rua)
{
    rua->silence_stop = false;
    return rtsp_start_agent_thread(rua->silence_thread, rtsp_silence_thread, rua);
}

void rtsp_silence_stop(RSPUA* rua)
{
    rua->silence_stop = true;
    rtsp_wait_thread_end(rua->silence_thread, 10);
}

#include "pusher/silence.h"

#include "base/hqueue.h"
#include "base/log.h"
#include "base/sys_os.h"
#include "pusher/media_queue.h"
#include "rtp/codec_table.h"

#include <cstring>

namespace {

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
    static_assert(kCodecSilenceSamples == kSilenceFrameSamples);
    return codec_silence_frame(codec_info(MEDIA_KIND_AUDIO, codec), { 0, channels, bitrate }, buf, size);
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

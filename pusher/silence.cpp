#include "pusher/silence.h"

#include "base/log.h"
#include "base/sys_os.h"
#include "media/codec_map.h"
#include "base/thread_start.h"
#include "pusher/media_lane.h"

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

SilenceGenerator::SilenceGenerator(const PusherAudio& audio, const std::atomic<bool>& running, MediaLane& lane)
    : audio_(audio)
    , running_(running)
    , lane_(lane)
{
}

SilenceGenerator::~SilenceGenerator() { stop(); }

std::unique_ptr<SilenceGenerator> SilenceGenerator::start(
    const PusherAudio& audio, const std::atomic<bool>& running, MediaLane& lane)
{
    std::unique_ptr<SilenceGenerator> gen(new SilenceGenerator(audio, running, lane));
    SilenceGenerator* self = gen.get();
    if (!start_thread(self->thread_, [self] { self->run(); })) {
        return nullptr;
    }
    return gen;
}

void SilenceGenerator::run()
{
    uint8_t frame[kMaxSilenceBytes];
    const PusherAudio& a = audio_;
    const size_t len = rtsp_silence_frame(a.codec, a.channels, a.bitrate, frame, sizeof(frame));
    // The lane's put waits while its queue is full, so the audio send thread
    // sets the pace: one frame per 1024 samples of playing time.
    while (running_ && !stop_ && len > 0) {
        lane_.put(frame, len, kSilenceFrameSamples, true);
        sys_os_sleep_ms(1);
    }
    log_print(LL_DEBUG, "%s, exit\r\n", "rtsp_silence_thread");
}

void SilenceGenerator::stop()
{
    stop_ = true;
    join_thread(thread_);
}

/*
 * Feeds a lane with silence from a thread of its own. start builds the generator and launches run,
 * which encodes a single frame and queues that same frame over and over; stop raises a flag and
 * joins. The generator keeps references to the running flag and the lane, so both must outlive it.
 */
#include "pusher/silence.h"

#include "base/log.h"
#include "base/sys_os.h"
#include "base/thread_start.h"
#include "pusher/media_lane.h"
#include "rtp/codec_table.h"

#include <cstring>

namespace {

constexpr size_t kMaxSilenceBytes = 4096;

} // namespace

size_t silence_frame(int codec, int channels, int bitrate, uint8_t* buf, size_t size)
{
    // run tells the lane that each frame lasts kSilenceFrameSamples, so the encoded silence must
    // cover exactly that many samples.
    static_assert(kCodecSilenceSamples == kSilenceFrameSamples);
    return codec_silence_frame(codec_info(MEDIA_KIND_AUDIO, codec), { 0, channels, bitrate }, buf, size);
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
    // The thread keeps this raw pointer; it stays valid because moving the unique_ptr to the
    // caller does not move the object.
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
    // A length of 0 ends the thread at once, and start has still returned a generator.
    const size_t len = silence_frame(a.codec, a.channels, a.bitrate, frame, sizeof(frame));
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

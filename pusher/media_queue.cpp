#include "pusher/media_queue.h"

#include "base/hqueue.h"
#include "base/log.h"
#include "base/sys_os.h"
#include "pusher/pacer.h"
#include "rtp/codec_table.h"
#include "rtp/rtp_packetizers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Placeholder stored in a thread handle between "about to start" and
// "started", so that a thread that ends at once can still clear it.
constexpr pthread_t kThreadStarting = static_cast<pthread_t>(-1);

// Video and metadata are paced at this rate when no frame rate is known.
constexpr double kDefaultFrameRate = 25.0;
constexpr uint32_t kRtpVideoClock = kRtpVideoClockRate;
constexpr size_t kEventBlockSize = 1056;
constexpr size_t kEventMaxText = 1024;

HQUEUE*& queue_of(RSPUA* rua, int kind)
{
    switch (kind) {
    case MEDIA_KIND_VIDEO:
        return rua->video_queue;
    case MEDIA_KIND_AUDIO:
        return rua->audio_queue;
    default:
        return rua->meta_queue;
    }
}

std::atomic<pthread_t>& thread_of(RSPUA* rua, int kind)
{
    switch (kind) {
    case MEDIA_KIND_VIDEO:
        return rua->video_thread;
    case MEDIA_KIND_AUDIO:
        return rua->audio_thread;
    default:
        return rua->meta_thread;
    }
}

uint64_t frame_interval_us(double fps)
{
    if (!(fps > 0.0)) {
        fps = kDefaultFrameRate;
    }
    return static_cast<uint64_t>(1000000.0 / fps);
}

// Frees every block left in a queue; stop markers are skipped.
void drain_queue(HQUEUE* q, const char* who)
{
    MediaFrame f {};
    while (!hqBufIsEmpty(q)) {
        if (!hqBufGet(q, &f)) {
            log_print(LL_ERROR, "%s, hqBufGet failed\r\n", who);
            return;
        }
        std::free(f.block);
    }
}

int send_video(RSPUA* rua, uint8_t* data, int len, uint32_t ts, int last)
{
    // No packetizer for this codec: nothing is sent.
    const CodecInfo* codec = codec_info(MEDIA_KIND_VIDEO, rua->video.codec);
    return codec ? codec->packetize(rua, data, len, ts) : last;
}

int send_audio(RSPUA* rua, uint8_t* data, int len, uint32_t ts, int last)
{
    const CodecInfo* codec = codec_info(MEDIA_KIND_AUDIO, rua->audio.codec);
    return codec ? codec->packetize(rua, data, len, ts) : last;
}

void* rtsp_media_video_thread(void* arg)
{
    auto* rua = static_cast<RSPUA*>(arg);
    const uint64_t interval = frame_interval_us(rua->pace_framerate > 0 ? rua->pace_framerate : rua->video.framerate);
    FramePacer pacer;
    int ret = -1;
    MediaFrame f {};
    while (rua->running) {
        if (!hqBufGet(rua->video_queue, &f)) {
            log_print(LL_ERROR, "%s, hqBufGet failed\r\n", "rtsp_media_video_thread");
            break;
        }
        if (f.stop) {
            break;
        }
        const uint32_t ts = sys_os_get_rate_time(kRtpVideoClock);
        ret = send_video(rua, f.data, f.length, ts, ret);
        std::free(f.block);
        if (ret < 0) {
            rua->report_failure();
            break;
        }
        if (f.timed) {
            pacer.after_frame(interval);
        }
    }
    drain_queue(rua->video_queue, "rtsp_media_video_thread");
    log_print(LL_DEBUG, "%s, exit\r\n", "rtsp_media_video_thread");
    rua->video_thread = 0;
    return nullptr;
}

uint32_t audio_rtp_clock(int codec, int rate)
{
    const CodecInfo* info = codec_info(MEDIA_KIND_AUDIO, codec);
    return info ? codec_rtp_clock(*info, rate) : static_cast<uint32_t>(rate);
}

void* rtsp_media_audio_thread(void* arg)
{
    auto* rua = static_cast<RSPUA*>(arg);
    const int rate = rua->audio.samplerate > 0 ? rua->audio.samplerate : 8000;
    const uint32_t clock = audio_rtp_clock(rua->audio.codec, rate);
    // Sample counts become clock ticks; what does not make a whole tick is
    // carried to the next frame so that no drift builds up.
    uint64_t carry = 0;
    FramePacer pacer;
    int ret = -1;
    MediaFrame f {};
    while (rua->running) {
        if (!hqBufGet(rua->audio_queue, &f)) {
            log_print(LL_ERROR, "%s, hqBufGet failed\r\n", "rtsp_media_audio_thread");
            break;
        }
        if (f.stop) {
            break;
        }
        uint32_t ts = 0;
        if (f.samples >= 1) {
            const uint64_t scaled = static_cast<uint64_t>(f.samples) * clock + carry;
            ts = rua->audio_ts + static_cast<uint32_t>(scaled / static_cast<uint64_t>(rate));
            carry = scaled % static_cast<uint64_t>(rate);
        } else {
            ts = sys_os_get_rate_time(clock);
        }
        rua->audio_ts = ts;
        ret = send_audio(rua, f.data, f.length, ts, ret);
        std::free(f.block);
        if (ret < 0) {
            rua->report_failure();
            break;
        }
        if (f.timed) {
            pacer.after_frame(static_cast<uint64_t>(1000000.0 / rate * f.samples));
        }
    }
    drain_queue(rua->audio_queue, "rtsp_media_audio_thread");
    log_print(LL_DEBUG, "%s, exit\r\n", "rtsp_media_audio_thread");
    rua->audio_thread = 0;
    return nullptr;
}

// True when a stop marker is waiting in the queue (taken out with it).
bool stop_requested(HQUEUE* q)
{
    MediaFrame f {};
    while (!hqBufIsEmpty(q) && hqBufGet(q, &f)) {
        std::free(f.block);
        if (f.stop) {
            return true;
        }
    }
    return false;
}

void* rtsp_media_metadata_thread(void* arg)
{
    auto* rua = static_cast<RSPUA*>(arg);
    const uint64_t interval = frame_interval_us(rua->video.framerate);
    FramePacer pacer;
    // The source sends no metadata of its own: an event notification goes
    // out once per video frame interval.
    while (rua->running && !stop_requested(rua->meta_queue)) {
        auto* block = static_cast<uint8_t*>(std::malloc(kEventBlockSize));
        if (!block) {
            log_print(LL_ERROR, "%s, hqBufGet failed\r\n", "rtsp_media_metadata_thread");
            break;
        }
        uint8_t* text = block + kRtpFrameHeadroom;
        const size_t len = rtsp_build_event_notification(reinterpret_cast<char*>(text),
            kEventBlockSize - kRtpFrameHeadroom, static_cast<long>(std::time(nullptr)));
        const int ret = rtp_metadata_tx(rua, text, static_cast<int>(len), sys_os_get_rate_time(kRtpVideoClock));
        std::free(block);
        if (ret < 0) {
            rua->report_failure();
            break;
        }
        pacer.after_frame(interval);
    }
    drain_queue(rua->meta_queue, "rtsp_media_metadata_thread");
    log_print(LL_DEBUG, "%s, exit\r\n", "rtsp_media_metadata_thread");
    rua->meta_thread = 0;
    return nullptr;
}

using ThreadEntry = void* (*)(void*);

ThreadEntry entry_of(int kind)
{
    switch (kind) {
    case MEDIA_KIND_VIDEO:
        return rtsp_media_video_thread;
    case MEDIA_KIND_AUDIO:
        return rtsp_media_audio_thread;
    default:
        return rtsp_media_metadata_thread;
    }
}

void create_medium(RSPUA* rua, int kind, uint32_t units, uint32_t flags)
{
    HQUEUE*& q = queue_of(rua, kind);
    if (q) {
        return;
    }
    q = hqCreate(units, sizeof(MediaFrame), flags);
    if (q) {
        rtsp_start_agent_thread(thread_of(rua, kind), entry_of(kind), rua);
    }
}

} // namespace

bool rtsp_start_agent_thread(std::atomic<pthread_t>& handle, void* (*entry)(void*), void* arg)
{
    handle = kThreadStarting;
    const pthread_t tid = sys_os_create_thread(entry, arg);
    if (tid == 0) {
        handle = 0;
        return false;
    }
    pthread_t expected = kThreadStarting;
    // Leaves 0 in place when the thread has already ended.
    handle.compare_exchange_strong(expected, tid);
    return true;
}

void rtsp_wait_thread_end(const std::atomic<pthread_t>& handle, uint32_t step_ms)
{
    while (handle.load() != 0) {
        sys_os_sleep_ms(step_ms);
    }
}

void rtsp_media_create_queues(RSPUA* rua, uint32_t units, uint32_t flags)
{
    if (rua->has(RUA_HAS_VIDEO)) {
        create_medium(rua, MEDIA_KIND_VIDEO, units, flags);
    }
    if (rua->has(RUA_HAS_AUDIO)) {
        create_medium(rua, MEDIA_KIND_AUDIO, units, flags);
    } else if (rua->has(RUA_GEN_AUDIO)) {
        // The generator blocks on a full queue, so the queue depth is how far
        // silence runs ahead of real time: keep it short.
        create_medium(rua, MEDIA_KIND_AUDIO, units < kGenAudioQueueUnits ? units : kGenAudioQueueUnits,
            flags | HQ_PUT_WAIT);
    }
    if (rua->has(RUA_HAS_METADATA)) {
        create_medium(rua, MEDIA_KIND_META, units, flags);
    }
}

bool rtsp_media_start_metadata(RSPUA* rua)
{
    create_medium(rua, MEDIA_KIND_META, kLiveQueueUnits, HQ_GET_WAIT);
    return rua->meta_queue != nullptr;
}

bool rtsp_media_put_frame(RSPUA* rua, int kind, const uint8_t* data, size_t size, int samples, int timed)
{
    // An empty frame carries nothing; stopping never depends on one.
    if (!data || size == 0 || size > INT32_MAX - kRtpFrameHeadroom) {
        return false;
    }
    if (!rua->running || thread_of(rua, kind).load() == 0) {
        return false;
    }
    HQUEUE* q = queue_of(rua, kind);
    auto* block = static_cast<uint8_t*>(std::malloc(size + kRtpFrameHeadroom));
    if (!block) {
        return false;
    }
    MediaFrame f {};
    f.block = block;
    f.data = block + kRtpFrameHeadroom;
    f.length = static_cast<int32_t>(size);
    f.samples = samples;
    f.timed = timed;
    std::memcpy(f.data, data, size);
    if (!hqBufPut(q, &f)) {
        std::free(block);
        return false;
    }
    return true;
}

void rtsp_media_stop_medium(RSPUA* rua, int kind)
{
    HQUEUE*& q = queue_of(rua, kind);
    if (!q) {
        return;
    }
    std::atomic<pthread_t>& thread = thread_of(rua, kind);
    // The marker must never block: the send thread may already be gone and a
    // producer may be parked on a full queue.
    const MediaFrame marker { nullptr, nullptr, 0, 0, 0, 1 };
    while (thread.load() != 0 && !hqBufTryPut(q, &marker)) {
        sys_os_sleep_ms(10);
    }
    rtsp_wait_thread_end(thread, 10);
    drain_queue(q, "rtsp_media_clear_queue");
    hqDelete(q);
    q = nullptr;
}

void rtsp_media_clear_queue(RSPUA* rua)
{
    rtsp_media_stop_medium(rua, MEDIA_KIND_VIDEO);
    rtsp_media_stop_medium(rua, MEDIA_KIND_AUDIO);
    rtsp_media_stop_medium(rua, MEDIA_KIND_META);
}

size_t rtsp_build_event_notification(char* buf, size_t size, long now)
{
    const time_t t = static_cast<time_t>(now);
    tm local {};
    localtime_r(&t, &local);
    const int n = std::snprintf(buf, size < kEventMaxText + 1 ? size : kEventMaxText + 1,
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
        "<tt:MetadataStream xmlns:tt=\"http://www.onvif.org/ver10/schema\">"
        "<tt:Event>"
        "<wsnt:NotificationMessage xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\">"
        "<wsnt:Topic Dialect=\"http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet\">"
        "tns1:Device/Trigger/DigitalInput</wsnt:Topic>"
        "<wsnt:Message>"
        "<tt:Message PropertyOperation=\"Changed\" UtcTime=\"%04d-%02d-%02dT%02d:%02d:%02d\">"
        "<tt:Source><tt:SimpleItem Name=\"InputToken\" Value=\"DIGIT_INPUT_000\" /></tt:Source>"
        "<tt:Data><tt:SimpleItem Name=\"LogicalState\" Value=\"true\" /></tt:Data>"
        "</tt:Message>"
        "</wsnt:Message>"
        "</wsnt:NotificationMessage>"
        "</tt:Event>"
        "</tt:MetadataStream>",
        local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    if (n < 0 || static_cast<size_t>(n) >= size || static_cast<size_t>(n) > kEventMaxText) {
        return 0;
    }
    return static_cast<size_t>(n);
}

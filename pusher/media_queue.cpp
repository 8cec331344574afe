#include "pusher/media_queue.h"

#include "pusher/media_lane.h"

#include "base/log.h"
#include "base/sys_os.h"
#include "bitstream/nal.h"
#include "pusher/pacer.h"
#include "pusher/rspua.h"
#include "pusher/source_pipeline.h"
#include "pusher/stamp_smoother.h"
#include "rtp/codec_table.h"
#include "rtp/rtp_packetizers.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Video and metadata are paced at this rate when no frame rate is known.
constexpr double kDefaultFrameRate = 25.0;
constexpr uint32_t kRtpVideoClock = kRtpVideoClockRate;
constexpr size_t kEventBlockSize = 1056;
constexpr size_t kEventMaxText = 1024;

uint64_t frame_interval_us(double fps)
{
    // Written as a negation so that NaN takes the default along with zero and negative rates. The
    // default of 25 gives 40000 us.
    if (!(fps > 0.0)) {
        fps = kDefaultFrameRate;
    }
    return static_cast<uint64_t>(1000000.0 / fps);
}

// Counts what one frame put on the wire, from the difference of the
// medium's RTP counters around its send (only this thread moves them).
class FrameTally {
public:
    // Copies the counters as they stand, so the tally has to be constructed before the send it
    // measures.
    FrameTally(RSPUA* rua, int kind)
        : rua_(rua)
        , kind_(kind)
        , packets_(rua->media[kind].packet_count)
        , octets_(rua->media[kind].octet_count)
    {
    }

    void done(int ret) const
    {
        // Statistics are optional; without them the tally does nothing.
        if (!rua_->stats) {
            return;
        }
        if (ret < 0) {
            rua_->stats->note_send_error(kind_);
            return;
        }
        const RtpStream& m = rua_->media[kind_];
        rua_->stats->note_frame(kind_, m.packet_count - packets_, m.octet_count - octets_);
    }

private:
    RSPUA* rua_;
    int kind_;
    uint32_t packets_;
    uint32_t octets_;
};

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

// Parameter sets (or SEI, or a delimiter) that reach the send thread as a
// frame of their own open the access unit of the picture behind them: they
// wait for it and then leave with its timestamp, the marker only on the
// picture's last packet, as RFC 6184 and RFC 7798 want. Sent at once with a
// timestamp of their own they would look like an extra picture to every
// receiver that cuts access units at the marker. The frames wait in their
// queue blocks, so nothing is copied.
class HeldHeads {
public:
    // More than a source ever sends ahead of one picture; a source that
    // sends nothing but such units has them go out as pictures of their own.
    static constexpr int kMax = 4;

    HeldHeads() = default;
    HeldHeads(const HeldHeads&) = delete;
    HeldHeads& operator=(const HeldHeads&) = delete;
    ~HeldHeads() { clear(); }

    bool empty() const { return count_ == 0; }
    bool full() const { return count_ == kMax; }
    void hold(const MediaFrame& f) { frames_[static_cast<size_t>(count_++)] = f; }

    // Sends the held heads with the picture's timestamp and frees them.
    // False when a packet failed.
    bool send(RSPUA* rua, RtpPacketizer packetize_head, uint32_t ts)
    {
        bool ok = true;
        for (int i = 0; i < count_ && ok; ++i) {
            const MediaFrame& f = frames_[static_cast<size_t>(i)];
            ok = packetize_head(rua, f.data, f.length, ts) >= 0;
        }
        clear();
        return ok;
    }

    // How many of the held frames were paced ones.
    int timed() const
    {
        int n = 0;
        for (int i = 0; i < count_; ++i) {
            n += frames_[static_cast<size_t>(i)].timed != 0 ? 1 : 0;
        }
        return n;
    }

private:
    void clear()
    {
        for (int i = 0; i < count_; ++i) {
            std::free(frames_[static_cast<size_t>(i)].block);
        }
        count_ = 0;
    }

    std::array<MediaFrame, kMax> frames_ {};
    int count_ = 0;
};

bool is_unit_head(const CodecInfo* codec, const MediaFrame& f)
{
    return codec != nullptr && codec->packetize_head != nullptr
        && avc_is_unit_head(f.data, f.length, codec->codec == VIDEO_CODEC_H265);
}

void video_send_loop(RSPUA* rua, MediaLane& lane)
{
    const uint64_t interval = frame_interval_us(rua->pace_framerate > 0 ? rua->pace_framerate : rua->video.framerate);
    const CodecInfo* const codec = codec_info(MEDIA_KIND_VIDEO, rua->video.codec);
    FramePacer pacer;
    StampSmoother smoother;
    HeldHeads heads;
    int ret = -1;
    MediaFrame f {};
    while (rua->running) {
        if (!lane.take(f)) {
            log_print(LL_ERROR, "%s, hqBufGet failed\r\n", "rtsp_media_video_thread");
            break;
        }
        if (f.stop) {
            break;
        }
        if (is_unit_head(codec, f) && !heads.full()) {
            heads.hold(f);
            continue;
        }
        uint32_t ts = sys_os_get_rate_time(kRtpVideoClock);
        if (rua->smooth_video_stamps) {
            ts = smoother.stamp(ts);
        }
        const int paced = heads.timed() + (f.timed ? 1 : 0);
        const FrameTally tally(rua, MEDIA_KIND_VIDEO);
        if (heads.empty() || heads.send(rua, codec->packetize_head, ts)) {
            ret = send_video(rua, f.data, f.length, ts, ret);
        } else {
            ret = -1;
        }
        tally.done(ret);
        std::free(f.block);
        if (ret < 0) {
            rua->report_failure();
            break;
        }
        for (int i = 0; i < paced; ++i) {
            pacer.after_frame(interval);
        }
    }
    log_print(LL_DEBUG, "%s, exit\r\n", "rtsp_media_video_thread");
}

uint32_t audio_rtp_clock(int codec, int rate)
{
    const CodecInfo* info = codec_info(MEDIA_KIND_AUDIO, codec);
    return info ? codec_rtp_clock(*info, rate) : static_cast<uint32_t>(rate);
}

void audio_send_loop(RSPUA* rua, MediaLane& lane)
{
    // The fallback also keeps the divisions by rate below from dividing by zero.
    const int rate = rua->audio.samplerate > 0 ? rua->audio.samplerate : 8000;
    const uint32_t clock = audio_rtp_clock(rua->audio.codec, rate);
    // Sample counts become clock ticks; what does not make a whole tick is
    // carried to the next frame so that no drift builds up.
    uint64_t carry = 0;
    FramePacer pacer;
    int ret = -1;
    MediaFrame f {};
    while (rua->running) {
        if (!lane.take(f)) {
            log_print(LL_ERROR, "%s, hqBufGet failed\r\n", "rtsp_media_audio_thread");
            break;
        }
        if (f.stop) {
            break;
        }
        uint32_t ts = 0;
        if (f.samples >= 1) {
            // With rate 16000, clock 8000 and frames of 321 samples, the first gives 2568000: 160
            // ticks, carry 8000. The second gives 2576000: 161 ticks, carry 0. Two frames thus
            // advance exactly 321 ticks.
            const uint64_t scaled = static_cast<uint64_t>(f.samples) * clock + carry;
            ts = rua->audio_ts + static_cast<uint32_t>(scaled / static_cast<uint64_t>(rate));
            carry = scaled % static_cast<uint64_t>(rate);
        } else {
            ts = sys_os_get_rate_time(clock);
        }
        // Kept on the agent as the base for the next counted frame, including after a
        // clock-stamped one.
        rua->audio_ts = ts;
        const FrameTally tally(rua, MEDIA_KIND_AUDIO);
        ret = send_audio(rua, f.data, f.length, ts, ret);
        tally.done(ret);
        std::free(f.block);
        if (ret < 0) {
            rua->report_failure();
            break;
        }
        if (f.timed) {
            // The pause is the playing time of the samples: 1024 at 48000 Hz give 21333 us.
            pacer.after_frame(static_cast<uint64_t>(1000000.0 / rate * f.samples));
        }
    }
    log_print(LL_DEBUG, "%s, exit\r\n", "rtsp_media_audio_thread");
}

void metadata_send_loop(RSPUA* rua, MediaLane& lane)
{
    // Only the video frame rate counts here; pace_framerate is not consulted.
    const uint64_t interval = frame_interval_us(rua->video.framerate);
    FramePacer pacer;
    // The source sends no metadata of its own: an event notification goes
    // out once per video frame interval.
    while (rua->running && !lane.stop_requested()) {
        auto* block = static_cast<uint8_t*>(std::malloc(kEventBlockSize));
        if (!block) {
            log_print(LL_ERROR, "%s, hqBufGet failed\r\n", "rtsp_media_metadata_thread");
            break;
        }
        // The text starts behind the headroom, leaving space in the same block for the RTP
        // headers.
        uint8_t* text = block + kRtpFrameHeadroom;
        const size_t len = build_event_notification(reinterpret_cast<char*>(text),
            kEventBlockSize - kRtpFrameHeadroom, static_cast<long>(std::time(nullptr)));
        const FrameTally tally(rua, MEDIA_KIND_META);
        const int ret = rtp_metadata_tx(rua, text, static_cast<int>(len), sys_os_get_rate_time(kRtpVideoClock));
        tally.done(ret);
        std::free(block);
        if (ret < 0) {
            rua->report_failure();
            break;
        }
        // Paces every event, as nothing else slows this loop: stop_requested() does not wait for
        // frames.
        pacer.after_frame(interval);
    }
    log_print(LL_DEBUG, "%s, exit\r\n", "rtsp_media_metadata_thread");
}

} // namespace

void run_send_loop(RSPUA& rua, int kind, MediaLane& lane)
{
    switch (kind) {
    case MEDIA_KIND_VIDEO:
        video_send_loop(&rua, lane);
        break;
    case MEDIA_KIND_AUDIO:
        audio_send_loop(&rua, lane);
        break;
    default:
        metadata_send_loop(&rua, lane);
        break;
    }
}

size_t build_event_notification(char* buf, size_t size, long now)
{
    const time_t t = static_cast<time_t>(now);
    tm local {};
    localtime_r(&t, &local);
    // The limit is the smaller of the buffer and 1024 characters plus the terminator, so a larger
    // buffer does not allow a longer text.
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
    // snprintf returns the length the whole text needs, so a value at or past the limit means it
    // was cut. The caller then gets 0, though buf holds the truncated text.
    if (n < 0 || static_cast<size_t>(n) >= size || static_cast<size_t>(n) > kEventMaxText) {
        return 0;
    }
    return static_cast<size_t>(n);
}

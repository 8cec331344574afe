#include "pusher/source_devices.h"

#include "base/codec_ids.h"
#include "base/hqueue.h"
#include "base/log.h"
#include "base/media_kind.h"
#include "pusher/device_capture.h"
#include "pusher/media_lane.h"
#include "pusher/media_params.h"
#include "pusher/source_classify.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace {

using namespace std::chrono_literals;

constexpr const char* kThread = "rtsp_media_device_thread";
constexpr double kDefaultFrameRate = 25.0;
// Clearing the agent's running flag does not signal wake_, so the wait looks again at this
// interval; a stop is noticed after about 200 ms at worst, a capture failure at once.
constexpr auto kRunPoll = 200ms;

class DeviceSource final : public MediaSource {
public:
    std::optional<MediaDescription> open(const char* src) override
    {
        if (!parse_device_words(src, &named_)) {
            return std::nullopt;
        }
        MediaDescription media;
        media.kind = PusherSourceKind::Device;
        media.video = named_.camera || named_.screen || named_.window;
        media.audio = named_.audio;
        return media;
    }

    // Each medium is set up on its own: a source with two devices starts
    // with the one that is there.
    std::optional<MediaDescription> prepare(const MediaRequest& request) override
    {
        MediaDescription media = request.media;
        if (media.video) {
            media.video = prepare_video(media.video_format);
        }
        if (media.audio) {
            media.audio = prepare_sound(media.audio_format);
        } else if (media.silence) {
            rtsp_media_audio_default(media.audio_format, AUDIO_CODEC_G711U, 8000, 1);
        }
        if (!media.video && !media.audio) {
            return std::nullopt;
        }
        return media;
    }

    std::string video_fmtp(int pt) override { return video_ ? video_->fmtp(pt) : ""; }
    std::string audio_fmtp(int pt) override { return sound_ ? sound_->fmtp(pt) : ""; }

    QueuePlan queue_plan() const override { return { kLiveQueueUnits, HQ_GET_WAIT }; }

    const char* log_tag() const override { return kThread; }

    void run(FrameSink& sink, const std::atomic<bool>& running) override
    {
        if (!video_ && !sound_) {
            log_print(LL_ERROR, "%s, capture object is null\r\n", kThread);
            return;
        }
        sink_ = &sink;
        bool started = true;
        if (video_) {
            started = video_->start(on_video, on_failure, this) && started;
        }
        if (sound_) {
            started = sound_->start(on_sound, on_failure, this) && started;
        }
        if (!started) {
            log_print(LL_ERROR, "%s, start capture failed\r\n", kThread);
            note_failure();
        }
        wait_while_running(running);
        if (video_) {
            video_->stop(on_video, on_failure, this);
        }
        if (sound_) {
            sound_->stop(on_sound, on_failure, this);
        }
        video_.reset();
        sound_.reset();
        // Reported once the captures are let go of, so that the rebuilt
        // agent opens them afresh.
        if (failed_ && running) {
            log_print(LL_ERROR, "%s, capture failed\r\n", kThread);
            // The capture's own words say which device failed and how.
            std::string why;
            {
                std::lock_guard<std::mutex> guard(lock_);
                why = failure_;
            }
            sink.report_failure(why.empty() ? nullptr : why.c_str());
        }
        sink_ = nullptr;
    }

private:
    bool prepare_video(PusherVideo& v)
    {
        if (v.codec == VIDEO_CODEC_NONE) {
            v.codec = VIDEO_CODEC_H264;
        }
        if (!(v.framerate > 0.0)) {
            v.framerate = kDefaultFrameRate;
        }
        if (v.width == 0 || v.height == 0) {
            v.width = 0;
            v.height = 0;
        }
        if (named_.camera) {
            video_ = open_camera_device(named_);
        } else if (named_.screen) {
            video_ = open_screen_device(named_);
        } else {
            video_ = open_window_device(named_);
        }
        if (video_ && !video_->init(v)) {
            video_.reset();
        }
        return video_ != nullptr;
    }

    bool prepare_sound(PusherAudio& a)
    {
        rtsp_media_audio_default(a, AUDIO_CODEC_G711U, 8000, 1);
        sound_ = open_sound_device(named_);
        if (sound_ && !sound_->init(a)) {
            sound_.reset();
        }
        return sound_ != nullptr;
    }

    void wait_while_running(const std::atomic<bool>& running)
    {
        std::unique_lock<std::mutex> lock(lock_);
        // Timeouts and spurious wake-ups both end wait_for, so the two conditions are tested again
        // each time round.
        while (running && !failed_) {
            wake_.wait_for(lock, kRunPoll);
        }
    }

    // `why`: what the failing capture logged, when known.
    void note_failure(const char* why = nullptr)
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (!failed_ && why) {
                failure_ = why;
            }
            failed_ = true;
        }
        wake_.notify_all();
    }

    // The capture threads deliver here; the sink only copies and queues.
    static void on_video(uint8_t* data, int size, int, void* user)
    {
        static_cast<DeviceSource*>(user)->sink_->put(MEDIA_KIND_VIDEO, data, static_cast<size_t>(size), 0, false);
    }
    static void on_sound(uint8_t* data, int size, int samples, void* user)
    {
        static_cast<DeviceSource*>(user)->sink_->put(MEDIA_KIND_AUDIO, data, static_cast<size_t>(size), samples, false);
    }
    // On a capture thread, which has just logged why: only noted; the source
    // thread tears down.
    static void on_failure(void* user) { static_cast<DeviceSource*>(user)->note_failure(log_thread_last_error()); }

    SourceDevices named_;
    std::unique_ptr<VideoDevice> video_;
    std::unique_ptr<SoundDevice> sound_;
    FrameSink* sink_ = nullptr;
    std::mutex lock_;
    std::condition_variable wake_;
    bool failed_ = false;
    std::string failure_;
};

} // namespace

std::unique_ptr<MediaSource> make_device_source() { return std::make_unique<DeviceSource>(); }

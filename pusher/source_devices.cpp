#include "pusher/source_devices.h"

#include "base/codec_ids.h"
#include "base/hqueue.h"
#include "base/log.h"
#include "base/media_kind.h"
#include "pusher/device_capture.h"
#include "pusher/media_lane.h"
#include "pusher/media_params.h"
#include "pusher/rspua.h"
#include "pusher/source_classify.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace {

using namespace std::chrono_literals;

constexpr const char* kThread = "rtsp_media_device_thread";
constexpr double kDefaultFrameRate = 25.0;
constexpr auto kRunPoll = 200ms;

class DeviceSource final : public MediaSource {
public:
    bool open(RSPUA& rua) override
    {
        if (!parse_device_words(rua.src, &named_)) {
            return false;
        }
        if (named_.camera) {
            rua.set_flag(RUA_HAS_VIDEO);
            rua.video_index = static_cast<uint8_t>(named_.video_index);
        } else if (named_.screen) {
            rua.set_flag(RUA_HAS_VIDEO | RUA_DEV_SCREEN);
            rua.video_index = static_cast<uint8_t>(named_.video_index);
        } else if (named_.window) {
            rua.set_flag(RUA_HAS_VIDEO | RUA_DEV_WINDOW);
            std::snprintf(rua.window_name, sizeof(rua.window_name), "%s", named_.window_name);
        }
        if (named_.audio) {
            rua.set_flag(RUA_HAS_AUDIO);
            rua.audio_index = static_cast<uint8_t>(named_.audio_index);
        }
        rua.set_flag(RUA_SRC_DEVICE);
        return true;
    }

    // Each medium is set up on its own: a source with two devices starts
    // with the one that is there.
    bool prepare(RSPUA& rua) override
    {
        bool any = false;
        if (rua.has(RUA_HAS_VIDEO)) {
            if (prepare_video(rua)) {
                any = true;
            } else {
                rua.clear_flag(RUA_HAS_VIDEO);
            }
        }
        if (rua.has(RUA_HAS_AUDIO)) {
            if (prepare_sound(rua)) {
                any = true;
            } else {
                rua.clear_flag(RUA_HAS_AUDIO);
            }
        } else if (rua.has(RUA_GEN_AUDIO)) {
            rtsp_media_audio_default(&rua, AUDIO_CODEC_G711U, 8000, 1);
        }
        return any;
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
    bool prepare_video(RSPUA& rua)
    {
        PusherVideo& v = rua.video;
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

    bool prepare_sound(RSPUA& rua)
    {
        rtsp_media_audio_default(&rua, AUDIO_CODEC_G711U, 8000, 1);
        sound_ = open_sound_device(named_);
        if (sound_ && !sound_->init(rua.audio)) {
            sound_.reset();
        }
        return sound_ != nullptr;
    }

    void wait_while_running(const std::atomic<bool>& running)
    {
        std::unique_lock<std::mutex> lock(lock_);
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

#pragma once
// One capture device as a device source uses it: a reference on the shared
// capture object of its family, taken when the device is opened and dropped
// exactly once when this goes. Each family (camera, screen, window, sound
// card) is one adapter file that finds its object and checks its index.

#include "base/log.h"
#include "capture/capture_common.h"
#include "media/audio_encoder/audio_encoder.h"
#include "media/video_encoder.h"
#include "pusher/pusher_config.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

struct SourceDevices;

// What a device source needs from a video capture.
class VideoDevice {
public:
    virtual ~VideoDevice() = default;
    // initCapture with the agent's settings; a size left at 0 becomes the
    // captured one. False (logged) when the device cannot deliver.
    virtual bool init(PusherVideo& video) = 0;
    virtual std::string fmtp(int pt) = 0;
    // Subscribes and starts the capture; false when it does not run.
    virtual bool start(VideoEncoderCallback frames, CaptureFailureCallback failure, void* user) = 0;
    virtual void stop(VideoEncoderCallback frames, CaptureFailureCallback failure, void* user) = 0;
};

// What a device source needs from a sound capture.
class SoundDevice {
public:
    virtual ~SoundDevice() = default;
    // initCapture with the agent's settings; the rate becomes the one the
    // device records at. False (logged) when it cannot deliver.
    virtual bool init(PusherAudio& audio) = 0;
    virtual std::string fmtp(int pt) = 0;
    virtual bool start(AudioEncoderCallback frames, CaptureFailureCallback failure, void* user) = 0;
    virtual void stop(AudioEncoderCallback frames, CaptureFailureCallback failure, void* user) = 0;
};

// The families. Null (logged under the family's init name) when the device
// named is not there.
std::unique_ptr<VideoDevice> open_camera_device(const SourceDevices& named);
std::unique_ptr<VideoDevice> open_screen_device(const SourceDevices& named);
std::unique_ptr<VideoDevice> open_window_device(const SourceDevices& named);
std::unique_ptr<SoundDevice> open_sound_device(const SourceDevices& named);

// An "a=fmtp:" line the capture made (malloc'd), taken over.
inline std::string take_fmtp(char* line)
{
    std::string text = line ? line : "";
    std::free(line);
    return text;
}

// A reference on the shared object `Capture` of a family keyed by `Key`
// (an index, or a name kept as text), dropped once when this goes.
template <class Capture, class Key>
class SharedCapture {
public:
    SharedCapture(Capture* capture, Key key)
        : capture_(capture)
        , key_(std::move(key))
    {
    }
    ~SharedCapture() { release(); }
    SharedCapture(const SharedCapture&) = delete;
    SharedCapture& operator=(const SharedCapture&) = delete;

    Capture* get() const { return capture_; }
    Capture* operator->() const { return capture_; }
    explicit operator bool() const { return capture_ != nullptr; }

    void release()
    {
        if (capture_) {
            if constexpr (std::is_same_v<Key, std::string>) {
                capture_->freeInstance(key_.c_str());
            } else {
                capture_->freeInstance(key_);
            }
            capture_ = nullptr;
        }
    }

private:
    Capture* capture_;
    Key key_;
};

// Names a video family logs its init lines under.
struct VideoFamilyText {
    const char* init_tag;     // "rtsp_media_device_screen_init", ...
    const char* init_failed;  // "%s, init screen capture failed\r\n", ...
};

// A video device over any capture with the video capture calls.
template <class Capture, class Key>
class SharedVideoDevice final : public VideoDevice {
public:
    SharedVideoDevice(Capture* capture, Key key, const VideoFamilyText& text)
        : capture_(capture, std::move(key))
        , text_(text)
    {
    }
    bool init(PusherVideo& v) override;
    std::string fmtp(int pt) override { return capture_ ? take_fmtp(capture_->getAuxSDPLine(pt)) : ""; }
    bool start(VideoEncoderCallback frames, CaptureFailureCallback failure, void* user) override
    {
        if (!capture_) {
            return false;
        }
        capture_->addCallback(frames, user);
        capture_->addFailureCallback(failure, user);
        return capture_->startCapture();
    }
    void stop(VideoEncoderCallback frames, CaptureFailureCallback failure, void* user) override
    {
        if (capture_) {
            capture_->delCallback(frames, user);
            capture_->delFailureCallback(failure, user);
            capture_.release();
        }
    }

private:
    SharedCapture<Capture, Key> capture_;
    VideoFamilyText text_;
};

template <class Capture, class Key>
bool SharedVideoDevice<Capture, Key>::init(PusherVideo& v)
{
    if (!capture_->initCapture(v.codec, v.width, v.height, v.bitrate, v.framerate)) {
        log_print(LL_ERROR, text_.init_failed, text_.init_tag);
        capture_.release();
        return false;
    }
    if (v.width == 0 || v.height == 0) {
        v.width = capture_->getWidth();
        v.height = capture_->getHeight();
    }
    return true;
}

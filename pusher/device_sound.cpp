// The sound family: "audiodevice[N|=NAME]". A NAME is a sound card's name,
// else an ALSA PCM name ("default", "pulse", "plughw:..."), so a sound
// server or a plugin can be recorded as well as a card.

#include "base/log.h"
#include "capture/audio_capture.h"
#include "pusher/device_capture.h"
#include "pusher/source_classify.h"

#include <string>

namespace {

constexpr const char* kInit = "rtsp_media_device_audio_init";

// A reference on a card (by index) or on a PCM (by name).
class SharedSound final : public SoundDevice {
public:
    // Takes over a reference the caller has already obtained. An empty pcm means it was obtained
    // by index; otherwise pcm is the name it was obtained by and index is not used.
    SharedSound(CLAudioCapture* capture, int index, std::string pcm)
        : capture_(capture)
        , index_(index)
        , pcm_(std::move(pcm))
    {
    }
    ~SharedSound() override { release(); }

    bool init(PusherAudio& a) override
    {
        // Needs the reference still held. A failure gives it up, so init() cannot be tried again
        // on the same object.
        if (!capture_->initCapture(a.codec, a.samplerate, a.channels, a.bitrate)) {
            log_print(LL_ERROR, "%s, init audio capture failed\r\n", kInit);
            if (!pcm_.empty()) {
                log_print(LL_ERROR, "%s, audio device %s not found\r\n", kInit, pcm_.c_str());
            }
            release();
            return false;
        }
        // The capture may run at other settings than those asked for, so its actual rate and
        // channel count replace the requested ones for the caller.
        a.samplerate = capture_->getSampleRate();
        a.channels = capture_->getChannels();
        return true;
    }
    std::string fmtp(int pt) override { return capture_ ? take_fmtp(capture_->getAuxSDPLine(pt)) : ""; }
    bool start(AudioEncoderCallback frames, CaptureFailureCallback failure, void* user) override
    {
        if (!capture_) {
            return false;
        }
        // Both callbacks are registered before capture starts, so that neither the first frames
        // nor an early failure is missed.
        capture_->addCallback(frames, user);
        capture_->addFailureCallback(failure, user);
        return capture_->startCapture();
    }
    void stop(AudioEncoderCallback frames, CaptureFailureCallback failure, void* user) override
    {
        if (capture_) {
            // Callbacks are removed while the reference is still held, since release() clears
            // capture_. A second stop() finds it null and does nothing.
            capture_->delCallback(frames, user);
            capture_->delFailureCallback(failure, user);
            release();
        }
    }

private:
    void release()
    {
        if (!capture_) {
            return;
        }
        // The reference goes back through the same kind of key, index or name, that getInstance()
        // was given.
        if (pcm_.empty()) {
            capture_->freeInstance(index_);
        } else {
            capture_->freeInstance(pcm_.c_str());
        }
        // Cleared so that the destructor does not free the instance again after stop() or a failed
        // init().
        capture_ = nullptr;
    }

    CLAudioCapture* capture_;
    const int index_;
    const std::string pcm_;
};

} // namespace

std::unique_ptr<SoundDevice> open_sound_device(const SourceDevices& named)
{
    int index = named.audio_index;
    std::string pcm;
    // A name takes precedence over the index. It is tried as a card first; if no card has the name
    // "default", the lookup gives a negative index and pcm becomes "default", which skips the
    // range check below.
    if (named.audio_name[0] != '\0') {
        index = CLAudioCapture::getDeviceIndex(named.audio_name);
        if (index < 0) {
            pcm = named.audio_name;
        }
    }
    CLAudioCapture* capture = nullptr;
    if (pcm.empty()) {
        const int count = CLAudioCapture::getDeviceNums();
        if (index < 0 || index >= count) {
            log_print(LL_ERROR, "%s, index=%d, device nums=%d\r\n", kInit, index, count);
            return nullptr;
        }
        capture = CLAudioCapture::getInstance(index);
    } else {
        capture = CLAudioCapture::getInstance(pcm.c_str());
    }
    if (!capture) {
        log_print(LL_ERROR, "%s, get audio capture object failed\r\n", kInit);
        return nullptr;
    }
    return std::make_unique<SharedSound>(capture, index, std::move(pcm));
}

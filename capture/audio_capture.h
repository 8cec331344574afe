#pragma once
// Sound capture: CAudioCapture holds what any sound source needs (rates,
// the encoder, the capture thread, the failure verdict); CLAudioCapture
// records 16-bit stereo from an ALSA PCM and encodes it.
//
// Two ways to name the source, each with its own shared-instance table:
//  - a card index (0 to 7) among the usable sound cards: getInstance(int),
//    freeInstance(int); the card is recorded from "hw:N";
//  - an ALSA PCM name for anything that is not a card of this host
//    ("default", "pulse", "plughw:CARD=USB,DEV=0", "dsnoop:..."):
//    getInstance(const char*), freeInstance(const char*).
// Users that name the same card or PCM share one object.
//
// Use: getInstance → initCapture → addCallback (and addFailureCallback) →
// startCapture ... delCallback, delFailureCallback → freeInstance. Every
// registered callback receives every encoded frame on the capture thread,
// at the pace the device delivers samples.
//
// Failure: an overrun is cured by preparing the stream again. A PCM that
// vanishes, keeps failing, or delivers nothing within its time-out (2 s by
// default) fails for good: its thread ends, failed() turns true and every
// failure listener is called once. Its users should then drop their
// references and build their pipeline again; an initCapture on a failed
// object opens the PCM afresh.
//
// A read pass can also never come back (a sound server's client library
// that deadlocks when its server dies, a stalled driver). A watch on the
// capture fails it once a pass has taken kReadPassTimeoutMs, and a stop
// waits at most kStopWaitMs for the thread before leaving it behind: the
// thread owns what it still reads from, delivers nothing more, and closes
// its PCM if its call ever returns. A new capture of the same name opens a
// PCM of its own. Opening and closing the PCM can hang the same way (a sound
// server that stops answering keeps its client library waiting for its
// reply): each runs on a thread of its own that is left behind, with its
// handle, after kOpenWaitMs (kCloseWaitMs), so a stop or a rebuild never waits
// longer; at most a few such calls are left waiting at once, beyond which
// no open is tried.

#include "capture/alsa_pcm.h"
#include "capture/capture_common.h"
#include "media/audio_encoder/audio_encoder.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class AlsaCardProbe;
struct AudioReadCore;

class CAudioCapture : public CaptureFailures {
public:
    using Callback = AudioEncoderCallback;

    CAudioCapture() = default;
    virtual ~CAudioCapture();
    CAudioCapture(const CAudioCapture&) = delete;
    CAudioCapture& operator=(const CAudioCapture&) = delete;

    // Drops one reference on the family's table entry for `index`.
    virtual void freeInstance(int index) = 0;
    // codec: AUDIO_CODEC_*; channels: the output channel count (recording
    // is always stereo). The first caller's settings stay for every later
    // sharer.
    virtual bool initCapture(int codec, int samplerate, int channels, int bitrate);
    virtual bool startCapture();
    // malloc'd "a=fmtp:" line or null; the caller frees it.
    virtual char* getAuxSDPLine(int payloadType);
    virtual void addCallback(Callback callback, void* userData);
    virtual void delCallback(Callback callback, void* userData);
    // The capture thread runs.
    virtual bool isCapturing() const { return m_loop.running(); }
    virtual void stopCapture();

    int getSampleRate() const { return m_sampleRate; }
    int getChannels() const { return m_channels; }

    // failed() and the failure listeners (CaptureFailures): see the failure
    // paragraph above.

protected:
    int m_index = 0;
    int m_channels = 2;
    int m_sampleRate = 8000;
    int m_bitrate = 0;
    const int m_bitsPerSample = 16;
    CAudioEncoder m_encoder;
    std::mutex m_lock;
    std::atomic<bool> m_initialized{false};
    // Last member: the thread ends before anything it uses goes.
    CaptureLoop m_loop;
};

class CLAudioCapture : public CAudioCapture {
public:
    static constexpr int kMaxDevices = 8;
    static constexpr int kReadBufferBytes = 131072;
    static constexpr int kDefaultDataTimeoutMs = 2000;

    // Shared object of card `index` (0 to 7), null outside that range.
    static CLAudioCapture* getInstance(int index);
    // Shared object of the ALSA PCM `name`, null for an empty name.
    static CLAudioCapture* getInstance(const char* name);
    // References held (0: no object).
    static int instanceRefs(int index);
    static int instanceRefs(const char* name);

    // Usable cards, at most 8.
    static int getDeviceNums();
    static void listDevice();
    // Index of the usable card whose name is `name` (case ignored), -1
    // when no card has that name: the name is then an ALSA PCM name.
    static int getDeviceIndex(const char* name);
    // The PCM ("hw:N") of the index-th usable card.
    static bool getDeviceName(int index, char* device, int size);
    // Where the cards come from; null restores ALSA's own.
    static void setCardProbe(AlsaCardProbe* probe);

    CLAudioCapture(int index, std::string pcmName);
    ~CLAudioCapture() override;

    void freeInstance(int index) override;
    void freeInstance(const char* name);
    bool initCapture(int codec, int samplerate, int channels, int bitrate) override;
    bool startCapture() override;
    void stopCapture() override;
    // One read pass: waits for a period from the device and encodes it;
    // false when none was encoded.
    bool capture();

    // How long the device may deliver nothing before it counts as failed;
    // taken at the next startCapture.
    void setDataTimeout(int ms) { m_dataTimeoutMs.store(ms); }
    // The PCM recorded from ("hw:N" or the given name); empty before init.
    const std::string& deviceName() const { return m_device; }
    int periodFrames() const { return m_periodFrames; }

    // A read pass still running after this long means the device (or the
    // library in front of it) does not answer: the capture fails.
    static constexpr int kReadPassTimeoutMs = kDefaultDataTimeoutMs + 1000;
    // How long a stop waits for a thread stuck in such a pass.
    static constexpr int kStopWaitMs = 2000;
    // How long opening (closing) the PCM may take before the call is left
    // behind on a thread of its own; an open left behind fails.
    static constexpr int kOpenWaitMs = 1500;
    static constexpr int kCloseWaitMs = 500;

private:
    bool resolveDevice();
    // Fails the capture when the pass in progress has run too long; the
    // watch's step, once a second.
    void watchReadPass(AudioReadCore& core);
    // Ends the capture thread and its watch, leaving a stuck thread behind,
    // and closes the device (unless the thread left behind still has it).
    void endCapture();

    // Empty for a card object.
    const std::string m_pcmName;
    std::string m_device;
    int m_periodFrames = 64;
    std::atomic<int> m_dataTimeoutMs{kDefaultDataTimeoutMs};
    // The PCM, the read buffer and the thread's flags: shared with the
    // capture thread, which keeps them when it is left behind.
    std::shared_ptr<AudioReadCore> m_core;
    // Wakes once a second while capturing; never blocks on the device.
    CaptureLoop m_watch;
};

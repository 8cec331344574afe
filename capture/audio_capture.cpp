#include "capture/audio_capture.h"

#include "base/log.h"
#include "base/sys_os.h"
#include "capture/alsa_cards.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <strings.h>
#include <thread>

extern "C" {
#include <libavutil/samplefmt.h>
}

namespace {

constexpr int kWaitMs = 100;
// Empty wake-ups one pass sits through before it lets the loop pause; a
// device whose wait wakes without data cannot make the thread spin.
constexpr int kEmptyTriesPerPass = 5;
// Overruns cured in a row without a good read before the device counts as
// broken.
constexpr int kMaxRecoveriesInRow = 16;
// The longest pause after errors in a row, taken in slices that see a stop.
constexpr int kMaxBackOffMs = 200;
constexpr int kBackOffSliceMs = 10;

InstanceTable<int, CLAudioCapture>& cardInstances()
{
    static InstanceTable<int, CLAudioCapture> table;
    return table;
}

InstanceTable<std::string, CLAudioCapture>& namedInstances()
{
    static InstanceTable<std::string, CLAudioCapture> table;
    return table;
}

std::atomic<AlsaCardProbe*> g_probe{nullptr};

AlsaCardProbe& probe()
{
    AlsaCardProbe* p = g_probe.load();
    return p != nullptr ? *p : alsa_system_probe();
}

std::vector<AlsaCard> usableCards() { return alsa_usable_cards(probe(), CLAudioCapture::kMaxDevices); }

constexpr double kWatchesPerSecond = 1.0;

// Device calls left behind at once, beyond which no new open is tried: a
// device (or sound server) that never answers cannot pile up threads.
constexpr int kMaxCallsLeftBehind = 4;

// Opens `device` with a bounded wait (see capture_call_within); null when
// the open failed or did not come back in time. An open that comes back
// after it was given up on closes its PCM on its own thread.
AlsaPcmPtr open_within(const std::string& device, AlsaPcmConfig& config, std::chrono::milliseconds limit)
{
    if (capture_calls_left_behind() >= kMaxCallsLeftBehind) {
        log_print(LL_ERROR, "%s, audio device %s not opened: %d earlier device calls have not come back\r\n",
            "initCapture", device.c_str(), capture_calls_left_behind());
        return nullptr;
    }
    struct Opening {
        std::mutex lock;
        AlsaPcmConfig config;
        AlsaPcmPtr pcm;
        bool finished = false;
        bool abandoned = false;
    };
    auto opening = std::make_shared<Opening>();
    opening->config = config;
    capture_call_within(
        [opening, device] {
            AlsaPcmConfig wanted = opening->config;
            AlsaPcmPtr pcm = alsa_open_capture(device.c_str(), wanted);
            std::unique_lock<std::mutex> guard(opening->lock);
            if (opening->abandoned) {
                guard.unlock();
                pcm.reset();
                return;
            }
            opening->config = wanted;
            opening->pcm = std::move(pcm);
            opening->finished = true;
        },
        limit);
    // Whether in time is decided here, under the lock: an open that ends
    // just after the wait still counts.
    const std::lock_guard<std::mutex> guard(opening->lock);
    if (!opening->finished) {
        opening->abandoned = true;
        log_print(LL_ERROR, "%s, opening audio device %s did not come back within %d ms: left behind\r\n",
            "initCapture", device.c_str(), static_cast<int>(limit.count()));
        return nullptr;
    }
    config = opening->config;
    return std::move(opening->pcm);
}

void log_failure(const std::string& device, const char* what, int err)
{
    log_print(LL_ERROR, "%s, audio capture device %s failed: %s. %s\r\n", "capture", device.c_str(), what,
        snd_strerror(-err));
}

} // namespace

// Everything the capture thread touches. The object and its thread share
// it, so a thread left behind in a call that never returns still finds its
// PCM and buffer when the call does come back; the last owner closes the PCM.
// The object's encoder and failure verdict are reached only under the gate
// and only until the object abandons the thread.
struct AudioReadCore {
    AudioReadCore(AlsaPcmPtr p, std::string dev, int period, int frameBytes)
        : pcm(std::move(p))
        , device(std::move(dev))
        , periodFrames(period)
        , bytesPerFrame(frameBytes)
        , buffer(CLAudioCapture::kReadBufferBytes, 0)
    {
    }

    // One read pass; see CLAudioCapture::capture.
    bool pass();
    // Frames read (> 0), 0 when none came this pass, or a negative ALSA
    // error that could not be cured.
    int readPeriod();
    void noteError(int err);
    void checkDataTimeout();
    void backOff();
    void failForGood(const char* what, int err);
    // True for the first of the thread and the watch to see the failure.
    bool markFailed() { return !failed.exchange(true); }
    // From now on the thread hands nothing on and tells nobody anything.
    void abandon()
    {
        std::lock_guard<std::mutex> guard(gate);
        encoder = nullptr;
        health = nullptr;
    }

    const AlsaPcmPtr pcm;
    const std::string device;
    const int periodFrames;
    const int bytesPerFrame;
    std::vector<uint8_t> buffer;
    // Cleared by a stop, so a pass in progress gives up at its next wait.
    std::atomic<bool> capturing{false};
    std::atomic<bool> failed{false};
    std::atomic<int> dataTimeoutMs{CLAudioCapture::kDefaultDataTimeoutMs};
    // When the pass in progress began; 0 between passes.
    std::atomic<uint64_t> passSinceMs{0};
    // Capture thread only.
    uint64_t lastDataMs = 0;
    int errorsInRow = 0;

    // Held while the thread uses the object (never across a device call).
    std::mutex gate;
    CAudioEncoder* encoder = nullptr;
    CaptureHealth* health = nullptr;
};

// ---------------------------------------------------------------- CAudioCapture

CAudioCapture::~CAudioCapture() { m_loop.stop(); }

bool CAudioCapture::initCapture(int, int, int, int) { return false; }

bool CAudioCapture::startCapture() { return false; }

void CAudioCapture::stopCapture() {}

char* CAudioCapture::getAuxSDPLine(int payloadType) { return m_encoder.getAuxSDPLine(payloadType); }

void CAudioCapture::addCallback(Callback callback, void* userData) { m_encoder.addCallback(callback, userData); }

void CAudioCapture::delCallback(Callback callback, void* userData) { m_encoder.delCallback(callback, userData); }

// ---------------------------------------------------------------- CLAudioCapture: cards and instances

CLAudioCapture::CLAudioCapture(int index, std::string pcmName) : m_pcmName(std::move(pcmName))
{
    m_index = index;
}

CLAudioCapture::~CLAudioCapture() { stopCapture(); }

CLAudioCapture* CLAudioCapture::getInstance(int index)
{
    if (index < 0 || index >= kMaxDevices) {
        return nullptr;
    }
    return cardInstances().acquire(index, [index] { return std::make_unique<CLAudioCapture>(index, std::string()); });
}

CLAudioCapture* CLAudioCapture::getInstance(const char* name)
{
    if (name == nullptr || *name == '\0') {
        return nullptr;
    }
    std::string key(name);
    return namedInstances().acquire(key, [&key] { return std::make_unique<CLAudioCapture>(-1, key); });
}

int CLAudioCapture::instanceRefs(int index) { return cardInstances().refs(index); }

int CLAudioCapture::instanceRefs(const char* name) { return name ? namedInstances().refs(std::string(name)) : 0; }

void CLAudioCapture::freeInstance(int index)
{
    if (index < 0 || index >= kMaxDevices) {
        return;
    }
    cardInstances().release(index);
}

void CLAudioCapture::freeInstance(const char* name)
{
    if (name != nullptr) {
        namedInstances().release(std::string(name));
    }
}

void CLAudioCapture::setCardProbe(AlsaCardProbe* cardProbe) { g_probe.store(cardProbe); }

int CLAudioCapture::getDeviceNums() { return static_cast<int>(usableCards().size()); }

void CLAudioCapture::listDevice()
{
    std::printf("\r\nAvailable audio capture device : \r\n\r\n");
    int index = 0;
    for (const AlsaCard& card : usableCards()) {
        std::printf("index : %d, name : %s\r\n", index++, card.name.c_str());
    }
}

int CLAudioCapture::getDeviceIndex(const char* name)
{
    if (name == nullptr) {
        return -1;
    }
    const std::vector<AlsaCard> cards = usableCards();
    for (size_t i = 0; i < cards.size(); ++i) {
        if (strcasecmp(cards[i].name.c_str(), name) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

bool CLAudioCapture::getDeviceName(int index, char* device, int size)
{
    const std::vector<AlsaCard> cards = usableCards();
    if (index < 0 || index >= static_cast<int>(cards.size())) {
        return false;
    }
    if (size > 0) {
        std::snprintf(device, static_cast<size_t>(size), "%s", cards[static_cast<size_t>(index)].device.c_str());
    }
    return true;
}

// ---------------------------------------------------------------- CLAudioCapture: set-up

bool CLAudioCapture::resolveDevice()
{
    if (!m_pcmName.empty()) {
        m_device = m_pcmName;
        return true;
    }
    char device[32];
    if (!getDeviceName(m_index, device, sizeof(device))) {
        log_print(LL_ERROR, "get device name failed. %d\r\n", m_index);
        return false;
    }
    m_device = device;
    return true;
}

bool CLAudioCapture::initCapture(int codec, int samplerate, int channels, int bitrate)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_initialized.load() && !m_health.failed()) {
        return true;
    }
    // A capture that failed for good starts over on a freshly opened PCM.
    endCapture();
    if (!resolveDevice()) {
        return false;
    }
    AlsaPcmConfig config;
    config.rate = samplerate;
    config.channels = 2;
    AlsaPcmPtr pcm = open_within(m_device, config, std::chrono::milliseconds(kOpenWaitMs));
    if (!pcm) {
        log_print(LL_ERROR, "open device (%s) failed\r\n", m_device.c_str());
        return false;
    }
    const int bytesPerFrame = config.channels * 2;
    // A read never asks for more frames than the buffer holds.
    const int periodFrames = std::min(config.periodFrames, kReadBufferBytes / bytesPerFrame);
    auto core = std::make_shared<AudioReadCore>(std::move(pcm), m_device, periodFrames, bytesPerFrame);

    AudioEncodeParam param;
    param.srcSampleRate = config.rate;
    param.srcChannels = config.channels;
    param.srcSampleFmt = AV_SAMPLE_FMT_S16;
    param.codec = codec;
    param.sampleRate = config.rate;
    param.channels = channels;
    param.bitrate = bitrate;
    param.sampleFmt = AV_SAMPLE_FMT_S16;
    if (m_encoder.isOpened()) {
        m_encoder.close();
    }
    if (!m_encoder.init(&param)) {
        return false;
    }
    core->encoder = &m_encoder;
    core->health = &m_health;
    m_core = std::move(core);
    m_periodFrames = periodFrames;
    m_channels = channels;
    m_sampleRate = config.rate;
    m_bitrate = bitrate;
    m_health.reset();
    m_initialized.store(true);
    return true;
}

bool CLAudioCapture::startCapture()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_initialized.load() || m_health.failed()) {
        return false;
    }
    if (m_loop.running()) {
        return true;
    }
    const std::shared_ptr<AudioReadCore> core = m_core;
    core->dataTimeoutMs.store(m_dataTimeoutMs.load());
    core->lastDataMs = sys_os_get_mono_ms();
    core->errorsInRow = 0;
    core->capturing.store(true);
    // No pacing of its own: the wait on the device sets the rhythm. The
    // thread holds the core, never this object.
    if (!m_loop.start(0.0, [core] { return core->pass(); }, [core] { return core->failed.load(); })) {
        core->capturing.store(false);
        return false;
    }
    // The watch runs on this object's behalf and is joined before it goes.
    m_watch.start(
        kWatchesPerSecond,
        [this, core] {
            watchReadPass(*core);
            return true;
        },
        [core] { return core->failed.load(); });
    return true;
}

void CLAudioCapture::stopCapture()
{
    std::lock_guard<std::mutex> guard(m_lock);
    endCapture();
}

void CLAudioCapture::endCapture()
{
    m_watch.stop();
    const bool wasRunning = m_loop.running();
    if (m_core) {
        m_core->capturing.store(false);
    }
    if (!m_loop.stopWithin(std::chrono::milliseconds(kStopWaitMs))) {
        m_core->abandon();
        log_print(LL_ERROR, "%s, the capture of %s was left behind: its device does not answer\r\n", "stopCapture",
            m_device.c_str());
    } else if (wasRunning) {
        log_print(LL_INFO, "%s, exit\r\n", "captureThread");
    }
    // The last owner of the core closes its PCM, which can block as long as
    // a read can: on a thread of its own, with a bounded wait.
    if (m_core && !capture_call_within([core = std::move(m_core)]() mutable { core.reset(); },
                      std::chrono::milliseconds(kCloseWaitMs))) {
        log_print(LL_ERROR, "%s, closing audio device %s did not come back within %d ms: left behind\r\n",
            "stopCapture", m_device.c_str(), kCloseWaitMs);
    }
    m_core.reset();
    m_initialized.store(false);
}

void CLAudioCapture::watchReadPass(AudioReadCore& core)
{
    const uint64_t since = core.passSinceMs.load();
    if (since == 0 || sys_os_get_mono_ms() - since < static_cast<uint64_t>(kReadPassTimeoutMs)) {
        return;
    }
    if (core.markFailed()) {
        log_failure(core.device, "the device does not answer", ETIMEDOUT);
        m_health.fail();
    }
}

bool CLAudioCapture::capture() { return m_core ? m_core->pass() : false; }

// ---------------------------------------------------------------- the read pass

bool AudioReadCore::pass()
{
    passSinceMs.store(std::max<uint64_t>(sys_os_get_mono_ms(), 1));
    const int frames = readPeriod();
    bool encoded = false;
    if (!capturing.load() || failed.load()) {
        // Stopped, or given up on while the device kept us waiting.
    } else if (frames > 0) {
        lastDataMs = sys_os_get_mono_ms();
        errorsInRow = 0;
        const std::lock_guard<std::mutex> guard(gate);
        encoded = encoder != nullptr && encoder->encodeBuffer(buffer.data(), frames * bytesPerFrame) == 1;
    } else {
        if (frames < 0) {
            noteError(-frames);
        }
        checkDataTimeout();
    }
    passSinceMs.store(0);
    return encoded;
}

int AudioReadCore::readPeriod()
{
    snd_pcm_t* handle = pcm.get();
    int recoveries = 0;
    for (int empty = 0; capturing.load() && empty < kEmptyTriesPerPass;) {
        int r = snd_pcm_wait(handle, kWaitMs);
        if (r < 0 && (r = alsa_recover_stream(handle, r)) < 0) {
            return r;
        }
        const snd_pcm_sframes_t got = snd_pcm_readi(handle, buffer.data(), static_cast<snd_pcm_uframes_t>(periodFrames));
        if (got > 0) {
            return static_cast<int>(got);
        }
        if (got == 0 || got == -EAGAIN) {
            ++empty;
            continue;
        }
        const int err = alsa_recover_stream(handle, static_cast<int>(got));
        if (err < 0) {
            return err;
        }
        if (++recoveries > kMaxRecoveriesInRow) {
            return -EIO;
        }
    }
    return 0;
}

void AudioReadCore::noteError(int err)
{
    if (err == ENODEV || err == ENXIO || err == EBADFD) {
        failForGood("the device is gone", err);
        return;
    }
    ++errorsInRow;
    if (errorsInRow == 1) {
        log_print(LL_ERROR, "%s, read from audio device %s failed: %s\r\n", "capture", device.c_str(),
            snd_strerror(-err));
    }
    backOff();
}

// Errors in a row make the pauses grow: a device that fails at once on
// every call must not keep the thread busy.
void AudioReadCore::backOff()
{
    const int total = std::min(errorsInRow * kBackOffSliceMs, kMaxBackOffMs);
    for (int slept = 0; slept < total && capturing.load(); slept += kBackOffSliceMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kBackOffSliceMs));
    }
}

void AudioReadCore::checkDataTimeout()
{
    const uint64_t quiet = sys_os_get_mono_ms() - lastDataMs;
    if (quiet >= static_cast<uint64_t>(dataTimeoutMs.load())) {
        failForGood("no samples within the time-out", ETIMEDOUT);
    }
}

void AudioReadCore::failForGood(const char* what, int err)
{
    const std::lock_guard<std::mutex> guard(gate);
    if (health == nullptr || !markFailed()) {
        return;
    }
    log_failure(device, what, err);
    health->fail();
}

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

} // namespace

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
    m_capturing.store(false);
    m_loop.stop();
    releaseDevice();
    if (!resolveDevice()) {
        return false;
    }
    AlsaPcmConfig config;
    config.rate = samplerate;
    config.channels = 2;
    AlsaPcmPtr pcm = alsa_open_capture(m_device.c_str(), config);
    if (!pcm) {
        log_print(LL_ERROR, "open device (%s) failed\r\n", m_device.c_str());
        return false;
    }
    m_bytesPerFrame = config.channels * 2;
    // A read never asks for more frames than the buffer holds.
    m_periodFrames = std::min(config.periodFrames, kReadBufferBytes / m_bytesPerFrame);
    m_buffer.assign(kReadBufferBytes, 0);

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
    m_pcm = std::move(pcm);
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
    m_lastDataMs = sys_os_get_mono_ms();
    m_errorsInRow = 0;
    m_capturing.store(true);
    // No pacing of its own: the wait on the device sets the rhythm.
    return m_loop.start(0.0, [this] { return capture(); }, [this] { return m_health.failed(); });
}

void CLAudioCapture::stopCapture()
{
    std::lock_guard<std::mutex> guard(m_lock);
    const bool wasRunning = m_loop.running();
    m_capturing.store(false);
    m_loop.stop();
    if (wasRunning) {
        log_print(LL_INFO, "%s, exit\r\n", "captureThread");
    }
    releaseDevice();
}

void CLAudioCapture::releaseDevice()
{
    m_pcm.reset();
    m_buffer.clear();
    m_buffer.shrink_to_fit();
    m_initialized.store(false);
}

// ---------------------------------------------------------------- CLAudioCapture: the read pass

int CLAudioCapture::readPeriod()
{
    snd_pcm_t* pcm = m_pcm.get();
    int recoveries = 0;
    for (int empty = 0; m_capturing.load() && empty < kEmptyTriesPerPass;) {
        int r = snd_pcm_wait(pcm, kWaitMs);
        if (r < 0 && (r = alsa_recover_stream(pcm, r)) < 0) {
            return r;
        }
        const snd_pcm_sframes_t got = snd_pcm_readi(pcm, m_buffer.data(), static_cast<snd_pcm_uframes_t>(m_periodFrames));
        if (got > 0) {
            return static_cast<int>(got);
        }
        if (got == 0 || got == -EAGAIN) {
            ++empty;
            continue;
        }
        const int err = alsa_recover_stream(pcm, static_cast<int>(got));
        if (err < 0) {
            return err;
        }
        if (++recoveries > kMaxRecoveriesInRow) {
            return -EIO;
        }
    }
    return 0;
}

bool CLAudioCapture::capture()
{
    if (!m_pcm) {
        return false;
    }
    const int frames = readPeriod();
    if (frames > 0) {
        m_lastDataMs = sys_os_get_mono_ms();
        m_errorsInRow = 0;
        return m_encoder.encodeBuffer(m_buffer.data(), frames * m_bytesPerFrame) == 1;
    }
    if (frames < 0) {
        noteError(-frames);
    }
    checkDataTimeout();
    return false;
}

void CLAudioCapture::noteError(int err)
{
    if (err == ENODEV || err == ENXIO || err == EBADFD) {
        failForGood("the device is gone", err);
        return;
    }
    ++m_errorsInRow;
    if (m_errorsInRow == 1) {
        log_print(LL_ERROR, "%s, read from audio device %s failed: %s\r\n", "capture", m_device.c_str(),
            snd_strerror(-err));
    }
    backOff();
}

// Errors in a row make the pauses grow: a device that fails at once on
// every call must not keep the thread busy.
void CLAudioCapture::backOff()
{
    const int total = std::min(m_errorsInRow * kBackOffSliceMs, kMaxBackOffMs);
    for (int slept = 0; slept < total && m_capturing.load(); slept += kBackOffSliceMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kBackOffSliceMs));
    }
}

void CLAudioCapture::checkDataTimeout()
{
    if (m_health.failed()) {
        return;
    }
    const uint64_t quiet = sys_os_get_mono_ms() - m_lastDataMs;
    if (quiet >= static_cast<uint64_t>(m_dataTimeoutMs.load())) {
        failForGood("no samples within the time-out", ETIMEDOUT);
    }
}

void CLAudioCapture::failForGood(const char* what, int err)
{
    log_print(LL_ERROR, "%s, audio capture device %s failed: %s. %s\r\n", "capture", m_device.c_str(), what,
        snd_strerror(-err));
    m_health.fail();
}

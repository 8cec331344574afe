/*
 * Opens an ALSA PCM for capture, settles its hardware parameters and turns stream errors into a
 * verdict for the reader. alsa_open_capture hands the PCM to its owner only once configure has
 * succeeded, and returns null otherwise. What the device really accepted goes back through the
 * caller's AlsaPcmConfig, which may already be changed when a later step fails.
 */
#include "capture/alsa_pcm.h"

#include "base/log.h"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <cstdarg>
#include <mutex>

namespace {

// An upper bound only: at 48000 Hz it holds about 2.7 seconds.
constexpr snd_pcm_uframes_t kMaxBufferFrames = 131072;
constexpr snd_pcm_uframes_t kMinPeriodFrames = 64;

struct HwParamsFree {
    void operator()(snd_pcm_hw_params_t* p) const { snd_pcm_hw_params_free(p); }
};
using HwParamsPtr = std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree>;

// ALSA calls this for its own messages; text beyond 255 characters is cut, and the reason is added
// only when err is not 0.
void alsa_error_to_log(const char* file, int line, const char* function, int err, const char* fmt, ...)
{
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    log_print(LL_DEBUG, "%s, alsa %s:%d %s: %s%s%s\r\n", "alsa", file ? file : "", line, function ? function : "",
        text, err != 0 ? " - " : "", err != 0 ? snd_strerror(err) : "");
}

// Steps 5 to 11 of the set-up: each failure logged with ALSA's reason.
bool configure(snd_pcm_t* pcm, snd_pcm_hw_params_t* params, AlsaPcmConfig& config)
{
    // Starts from everything the device can do; each later call narrows that set, so the buffer
    // and period limits read below already reflect the rate and channels.
    int err = snd_pcm_hw_params_any(pcm, params);
    if (err < 0) {
        log_print(LL_ERROR, "cannot initialize hardware parameter structure (%s)\r\n", snd_strerror(err));
        return false;
    }
    if ((err = snd_pcm_hw_params_set_access(pcm, params, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) {
        log_print(LL_ERROR, "cannot set access type (%s)\r\n", snd_strerror(err));
        return false;
    }
    if ((err = snd_pcm_hw_params_set_format(pcm, params, SND_PCM_FORMAT_S16_LE)) < 0) {
        log_print(LL_ERROR, "cannot set sample format %d (%s)\r\n", static_cast<int>(SND_PCM_FORMAT_S16_LE),
            snd_strerror(err));
        return false;
    }
    unsigned rate = static_cast<unsigned>(config.rate);
    if ((err = snd_pcm_hw_params_set_rate_near(pcm, params, &rate, nullptr)) < 0) {
        log_print(LL_ERROR, "cannot set sample rate (%s)\r\n", snd_strerror(err));
        return false;
    }
    // The device may take only a nearby rate, and the caller sets up its encoder with this one.
    config.rate = static_cast<int>(rate);
    // Unlike the rate, the channel count must match exactly or the open fails.
    if ((err = snd_pcm_hw_params_set_channels(pcm, params, static_cast<unsigned>(config.channels))) < 0) {
        log_print(LL_ERROR, "cannot set channel count to %d (%s)\r\n", config.channels, snd_strerror(err));
        return false;
    }
    snd_pcm_uframes_t bufferFrames = 0;
    snd_pcm_hw_params_get_buffer_size_max(params, &bufferFrames);
    bufferFrames = std::min(bufferFrames, kMaxBufferFrames);
    if ((err = snd_pcm_hw_params_set_buffer_size_near(pcm, params, &bufferFrames)) < 0) {
        log_print(LL_ERROR, "cannot set ALSA buffer size (%s)\r\n", snd_strerror(err));
        return false;
    }
    snd_pcm_uframes_t period = 0;
    int dir = 0;
    snd_pcm_hw_params_get_period_size_min(params, &period, &dir);
    // With no usable minimum, a quarter of the buffer serves: 131072 frames give 32768. A reported
    // minimum of 32 is raised to 64 below.
    if (period == 0) {
        period = bufferFrames / 4;
    }
    period = std::max(period, kMinPeriodFrames);
    dir = 0;
    if ((err = snd_pcm_hw_params_set_period_size_near(pcm, params, &period, &dir)) < 0) {
        log_print(LL_ERROR, "cannot set ALSA period size (%s)\r\n", snd_strerror(err));
        return false;
    }
    config.periodFrames = static_cast<int>(period);
    // Installs the chosen set on the device and leaves the stream prepared, so no separate prepare
    // follows.
    if ((err = snd_pcm_hw_params(pcm, params)) < 0) {
        log_print(LL_ERROR, "cannot set parameters (%s)\r\n", snd_strerror(err));
        return false;
    }
    return true;
}

} // namespace

void AlsaPcmCloser::operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }

void alsa_route_errors_to_log()
{
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(&alsa_error_to_log); });
}

AlsaPcmPtr alsa_open_capture(const char* name, AlsaPcmConfig& config)
{
    alsa_route_errors_to_log();
    snd_pcm_t* raw = nullptr;
    // Non-blocking mode also makes a read without data return -EAGAIN, which readPeriod counts as
    // an empty try.
    int err = snd_pcm_open(&raw, name, SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (err < 0) {
        log_print(LL_ERROR, "cannot open audio device %s (%s)\r\n", name, snd_strerror(err));
        return nullptr;
    }
    // Owned from here on, so each early return below closes the PCM.
    AlsaPcmPtr pcm(raw);
    snd_pcm_hw_params_t* rawParams = nullptr;
    if ((err = snd_pcm_hw_params_malloc(&rawParams)) < 0) {
        log_print(LL_ERROR, "cannot allocate hardware parameter structure (%s)\r\n", snd_strerror(err));
        return nullptr;
    }
    const HwParamsPtr params(rawParams);
    if (!configure(pcm.get(), params.get(), config)) {
        return nullptr;
    }
    return pcm;
}

// Zero tells readPeriod to carry on, a negative value ends its pass.
int alsa_recover_stream(snd_pcm_t* pcm, int err)
{
    if (err == -EPIPE) {
        const int ret = snd_pcm_prepare(pcm);
        if (ret < 0) {
            log_print(LL_ERROR, "snd_pcm_prepare failed: %s\r\n", snd_strerror(ret));
        }
        return ret;
    }
    if (err == -ESTRPIPE) {
        log_print(LL_ERROR, "-ESTRPIPE... Unsupported!\n");
        // As -1 is none of the codes noteError takes for a vanished device, a suspend counts as an
        // ordinary error and is followed by a pause.
        return -1;
    }
    return err;
}

#pragma once
// An ALSA capture PCM opened non-blocking for 16-bit little-endian
// interleaved samples, closed by its owner.

#include <memory>

typedef struct _snd_pcm snd_pcm_t;

struct AlsaPcmCloser {
    void operator()(snd_pcm_t* pcm) const;
};
using AlsaPcmPtr = std::unique_ptr<snd_pcm_t, AlsaPcmCloser>;

struct AlsaPcmConfig {
    int rate = 0;          // in: wanted; out: what the device took
    int channels = 2;
    int periodFrames = 0;  // out: frames per read pass
};

// Opens and configures `name`; null (each failure logged) when it cannot.
AlsaPcmPtr alsa_open_capture(const char* name, AlsaPcmConfig& config);

// Cures what can be cured after a failed wait or read: an overrun is
// prepared away (0 on success); a suspend is not resumed (-1); anything
// else comes back unchanged.
int alsa_recover_stream(snd_pcm_t* pcm, int err);

// Routes ALSA's own diagnostics (which it prints on standard error) into
// the log at DEBUG; installed once per process.
void alsa_route_errors_to_log();

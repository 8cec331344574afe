#pragma once
// Audio checks for end-to-end tests: decoded PCM read back from WAV files,
// a tone measured in it, the samples an RTP audio payload covers, the AAC
// AudioSpecificConfig, and ffmpeg as an RTP audio receiver that ends cleanly
// on an RTCP BYE.

#include "support/media_tools.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vxtest {

// Interleaved 16-bit PCM.
struct Pcm {
    int rate = 0;
    int channels = 0;
    std::vector<int16_t> samples;

    size_t frames() const { return channels > 0 ? samples.size() / static_cast<size_t>(channels) : 0; }
    double seconds() const { return rate > 0 ? static_cast<double>(frames()) / rate : 0.0; }
};

// Reads a 16-bit PCM WAV file. A data chunk whose size was never filled in
// runs to the end of the file.
std::optional<Pcm> read_wav(const std::string& path);

// A tone measured on one channel in 100 ms windows.
struct ToneReport {
    double peak_hz = 0;       // strongest frequency over the middle of the signal
    double rms = 0;           // over the analysed part
    double min_fraction = 0;  // smallest share of a window's energy at the tone
    double mean_fraction = 0;
    int windows = 0;
};

// Analyses `channel`, leaving out `skip_s` seconds at both ends (codec start-up).
ToneReport analyse_tone(const Pcm& pcm, int channel, double tone_hz, double skip_s);

// Samples (per channel, at 48 kHz) that an Opus packet covers (RFC 6716
// table of contents), or -1 when the packet is malformed.
int opus_packet_samples(const uint8_t* data, size_t size);

// The two-byte AudioSpecificConfig of AAC LC at `rate` with `channels`, as
// upper-case hex.
std::string aac_lc_config_hex(int rate, int channels);

struct AudioSpecificConfig {
    int object_type = 0;
    int rate = 0;
    int channels = 0;
};
// Reads object type, sampling rate and channel configuration from hex text.
std::optional<AudioSpecificConfig> parse_audio_specific_config(const std::string& hex);

// Sends every packet as a datagram to 127.0.0.1:port, `gap` apart.
void send_datagrams(int port, const std::vector<RtpPacket>& packets, std::chrono::microseconds gap);
// An RTCP BYE for `ssrc`, sent to 127.0.0.1:port.
void send_rtcp_bye(int port, uint32_t ssrc);

// ffmpeg receiving one audio RTP stream described by an SDP (on `port`,
// RTCP on port + 1) and writing what it decodes into a WAV file.
class SdpAudioReceiver {
public:
    SdpAudioReceiver(const std::string& dir, const std::string& sdp);
    ~SdpAudioReceiver();
    SdpAudioReceiver(const SdpAudioReceiver&) = delete;
    SdpAudioReceiver& operator=(const SdpAudioReceiver&) = delete;

    bool wait_listening(int port, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
    // Ends the stream with an RTCP BYE to port + 1 (ffmpeg then flushes its
    // decoder and exits) and returns the decoded audio. Falls back to SIGINT
    // when ffmpeg does not end by itself.
    std::optional<Pcm> finish(int port, uint32_t ssrc);
    std::string log() const;

private:
    std::string dir_;
    std::string out_;
    std::unique_ptr<Child> child_;
};

// One G.711 µ-law byte as a linear sample.
int16_t ulaw_to_linear(uint8_t u);
// The payloads of G.711 µ-law packets as 8000 Hz mono samples.
Pcm ulaw_pcm(const std::vector<RtpPacket>& packets);

// `pcm` holds a steady tone of `tone_hz` (within 5 Hz) in most of its
// windows, past its first quarter second.
void expect_tone(const std::optional<Pcm>& pcm, double tone_hz);

} // namespace vxtest

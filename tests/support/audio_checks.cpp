/*
 * Gives end-to-end tests the means to send audio over loopback UDP, let an ffmpeg child decode it,
 * and judge the result. An SdpAudioReceiver is used in a fixed order: the constructor starts
 * ffmpeg, wait_listening waits for its ports, the test sends its packets, and finish ends the
 * stream and reads the WAV file back. The resulting Pcm goes to analyse_tone, which compares the
 * energy at one frequency with the total energy. The remaining functions work on single packets,
 * configuration strings or samples and share no state with the receiver.
 */
#include "support/audio_checks.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>

namespace vxtest {

namespace {

// Each char passes through uint8_t first, because a signed char of 0x80 or more would otherwise
// spread its sign over the higher bytes. The caller makes sure that four bytes exist at `at`.
uint32_t le32(const std::string& s, size_t at)
{
    return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) | static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 8
        | static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 16
        | static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}

uint16_t le16(const std::string& s, size_t at)
{
    return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}

// Squared magnitude of the `hz` component over `n` samples of one channel
// (Goertzel).
double goertzel(const Pcm& pcm, int channel, size_t first, size_t n, double hz)
{
    const double w = 2.0 * M_PI * hz / pcm.rate;
    const double coeff = 2.0 * std::cos(w);
    double s1 = 0;
    double s2 = 0;
    // Only the last two filter states are kept. For a sine of amplitude A over whole periods the
    // result is (A * n / 2) squared, which analyse_tone relies on to scale its fractions.
    for (size_t i = 0; i < n; ++i) {
        const double x = pcm.samples[(first + i) * static_cast<size_t>(pcm.channels) + static_cast<size_t>(channel)];
        const double s = x + coeff * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return s1 * s1 + s2 * s2 - coeff * s1 * s2;
}

double energy(const Pcm& pcm, int channel, size_t first, size_t n)
{
    double e = 0;
    for (size_t i = 0; i < n; ++i) {
        const double x = pcm.samples[(first + i) * static_cast<size_t>(pcm.channels) + static_cast<size_t>(channel)];
        e += x * x;
    }
    return e;
}

sockaddr_in loopback(int port)
{
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// The position in this table is the sampling rate index of an AudioSpecificConfig, for example 3
// for 48000, so the order must not change. It is used for both writing and parsing.
constexpr std::array<int, 13> kAacRates { 96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000,
    11025, 8000, 7350 };

// Bytes waiting in the receive queue of the UDP socket bound to the port,
// -1 when there is none.
long udp_receive_queue(int port)
{
    // The options list UDP sockets in any state, with numeric ports and no header line. The first
    // two columns are the state and the receive queue; with no matching socket the output is
    // empty, the extraction fails and -1 is returned.
    const std::string out = shell("ss -uanH 'sport = :" + std::to_string(port) + "'", std::chrono::seconds(5));
    std::istringstream in(out);
    std::string state;
    long queued = -1;
    if (in >> state >> queued) {
        return queued;
    }
    return -1;
}

} // namespace

std::optional<Pcm> read_wav(const std::string& path)
{
    const std::string s = read_file(path);
    if (s.size() < 12 || s.compare(0, 4, "RIFF") != 0 || s.compare(8, 4, "WAVE") != 0) {
        return std::nullopt;
    }
    Pcm pcm;
    int bits = 0;
    size_t at = 12;
    // Walks the chunks, each with a 4-byte id and a 4-byte size before its body. Unknown chunks
    // are stepped over.
    while (at + 8 <= s.size()) {
        const std::string id = s.substr(at, 4);
        uint64_t size = le32(s, at + 4);
        const size_t body = at + 8;
        if (id == "fmt " && size >= 16 && body + 16 <= s.size()) {
            pcm.channels = le16(s, body + 2);
            pcm.rate = static_cast<int>(le32(s, body + 4));
            bits = le16(s, body + 14);
        } else if (id == "data") {
            if (size == 0 || size == 0xFFFFFFFFu || body + size > s.size()) {
                size = s.size() - body;
            }
            // `bits` is still 0 when no usable "fmt " chunk came before the data, so such a file
            // is refused here as well.
            if (bits != 16 || pcm.channels <= 0) {
                return std::nullopt;
            }
            pcm.samples.resize(static_cast<size_t>(size / 2));
            std::memcpy(pcm.samples.data(), s.data() + body, pcm.samples.size() * 2);
            // Drops an incomplete last frame: 7 samples in 2 channels become 6.
            pcm.samples.resize(pcm.frames() * static_cast<size_t>(pcm.channels));
            return pcm;
        }
        // Chunks are padded to an even length, so a body of 5 bytes moves the position by 6.
        at = body + static_cast<size_t>(size) + (size & 1);
    }
    return std::nullopt;
}

ToneReport analyse_tone(const Pcm& pcm, int channel, double tone_hz, double skip_s)
{
    ToneReport r;
    // Bad input, or a signal no longer than the two skipped ends, gives a report with 0 windows.
    // Callers must look at `windows` before they trust the other values.
    if (pcm.rate <= 0 || channel >= pcm.channels) {
        return r;
    }
    const size_t total = pcm.frames();
    const size_t skip = static_cast<size_t>(skip_s * pcm.rate);
    if (total <= 2 * skip) {
        return r;
    }
    const size_t first = skip;
    const size_t last = total - skip;
    // 100 ms windows hold a whole number of periods of any tone on a 10 Hz grid.
    const size_t n = static_cast<size_t>(pcm.rate / 10);
    double sum = 0;
    r.min_fraction = 1e9;
    // A rest shorter than one window at the end is not counted.
    for (size_t at = first; at + n <= last; at += n) {
        const double e = energy(pcm, channel, at, n);
        // Scaled so that a pure tone gives 1: its Goertzel result is A²n²/4 and its energy nA²/2,
        // so both the numerator and the denominator become A²n²/2. A silent window counts as 0,
        // which also avoids dividing by zero.
        const double fraction = e > 0 ? 2.0 * goertzel(pcm, channel, at, n, tone_hz) / (static_cast<double>(n) * e) : 0.0;
        r.min_fraction = std::min(r.min_fraction, fraction);
        sum += fraction;
        ++r.windows;
    }
    if (r.windows == 0) {
        r.min_fraction = 0;
        return r;
    }
    r.mean_fraction = sum / r.windows;
    r.rms = std::sqrt(energy(pcm, channel, first, last - first) / static_cast<double>(last - first));

    // Peak: a coarse scan over 100 ms, refined over up to 500 ms around the middle.
    const size_t mid = (first + last) / 2;
    // The scan stays 50 Hz below half the sampling rate and never goes above 10 kHz; at 8000 Hz it
    // ends at 3950.
    const double top = std::min(pcm.rate / 2.0 - 50.0, 10000.0);
    double best = 0;
    for (double hz = 100; hz <= top; hz += 5) {
        const double p = goertzel(pcm, channel, mid - n / 2, n, hz);
        if (p > best) {
            best = p;
            r.peak_hz = hz;
        }
    }
    const size_t wide = std::min(last - first, static_cast<size_t>(pcm.rate / 2));
    // The centre is kept apart because the loop overwrites r.peak_hz. `best` starts again at 0,
    // since powers over windows of different length cannot be compared.
    const double coarse = r.peak_hz;
    best = 0;
    for (double hz = coarse - 10; hz <= coarse + 10; hz += 0.5) {
        const double p = goertzel(pcm, channel, mid - wide / 2, wide, hz);
        if (p > best) {
            best = p;
            r.peak_hz = hz;
        }
    }
    return r;
}

int opus_packet_samples(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return -1;
    }
    // The top five bits select mode and frame duration, the low two the number of frames. For 0xFC
    // the config is 31, so 20 ms, with one frame: 1 * 200 * 48 / 10 = 960 samples.
    const int config = data[0] >> 3;
    // Frame duration in 1/10 ms.
    int tenths = 0;
    if (config < 12) {
        static constexpr int kSilk[] = { 100, 200, 400, 600 };
        tenths = kSilk[config % 4];
    } else if (config < 16) {
        tenths = config % 2 ? 200 : 100;
    } else {
        static constexpr int kCelt[] = { 25, 50, 100, 200 };
        tenths = kCelt[config % 4];
    }
    int frames = 0;
    switch (data[0] & 3) {
    case 0:
        frames = 1;
        break;
    case 1:
    case 2:
        frames = 2;
        break;
    default:
        if (size < 2) {
            return -1;
        }
        // Code 3 keeps its frame count in the low six bits of the second byte.
        frames = data[1] & 0x3F;
        break;
    }
    const int samples = frames * tenths * 48 / 10;
    // A packet may cover at most 120 ms, which is 5760 samples. A count of 0 is refused, and so
    // are three frames of 60 ms with 8640.
    return samples > 0 && samples <= 5760 ? samples : -1;
}

std::string aac_lc_config_hex(int rate, int channels)
{
    // A rate outside the table keeps index 15, which parse_audio_specific_config refuses.
    int index = 15;
    for (size_t i = 0; i < kAacRates.size(); ++i) {
        if (kAacRates[i] == rate) {
            index = static_cast<int>(i);
        }
    }
    // Five bits of object type, four of rate index, four of channels and three zero bits. For
    // 48000 Hz stereo this is 0x1000 | 0x180 | 0x10 = 0x1190.
    const unsigned v = 2u << 11 | static_cast<unsigned>(index) << 7 | static_cast<unsigned>(channels) << 3;
    char hex[16];
    std::snprintf(hex, sizeof(hex), "%02X%02X", (v >> 8) & 0xFF, v & 0xFF);
    return hex;
}

std::optional<AudioSpecificConfig> parse_audio_specific_config(const std::string& hex)
{
    if (hex.size() < 4 || hex.size() % 2 != 0) {
        return std::nullopt;
    }
    std::vector<uint8_t> b;
    for (size_t i = 0; i < hex.size(); i += 2) {
        const std::string byte = hex.substr(i, 2);
        // Both digits are checked first, since std::stoi throws on text without a number and would
        // read "1g" as 1.
        if (!std::isxdigit(static_cast<unsigned char>(byte[0])) || !std::isxdigit(static_cast<unsigned char>(byte[1]))) {
            return std::nullopt;
        }
        b.push_back(static_cast<uint8_t>(std::stoi(byte, nullptr, 16)));
    }
    // Only the short forms (object type below 31, indexed rate) are read.
    AudioSpecificConfig asc;
    asc.object_type = b[0] >> 3;
    // The rate index spans two bytes: for "1190" the low bits of 0x11 give 1 and the top bit of
    // 0x90 gives 1, so the index is 3.
    const int index = (b[0] & 7) << 1 | b[1] >> 7;
    asc.channels = (b[1] >> 3) & 0xF;
    if (asc.object_type == 31 || index >= static_cast<int>(kAacRates.size())) {
        return std::nullopt;
    }
    asc.rate = kAacRates[static_cast<size_t>(index)];
    return asc;
}

void send_datagrams(int port, const std::vector<RtpPacket>& packets, std::chrono::microseconds gap)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = loopback(port);
    for (const auto& p : packets) {
        ::sendto(fd, p.bytes.data(), p.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof(a));
        std::this_thread::sleep_for(gap);
    }
    ::close(fd);
}

void send_rtcp_bye(int port, uint32_t ssrc)
{
    // A compound packet starts with a report (RFC 3550); an empty receiver
    // report does, and it brings the datagram to the 12 bytes that receivers
    // expect at least.
    uint8_t rtcp[16] = { 0x80, 201, 0, 1, 0, 0, 0, 0, 0x81, 203, 0, 1, 0, 0, 0, 0 };
    for (int i = 0; i < 4; ++i) {
        // Both the report and the BYE carry the SSRC, most significant byte first, at offsets 4
        // and 12.
        rtcp[4 + i] = rtcp[12 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = loopback(port);
    ::sendto(fd, rtcp, sizeof(rtcp), 0, reinterpret_cast<const sockaddr*>(&a), sizeof(a));
    ::close(fd);
}

SdpAudioReceiver::SdpAudioReceiver(const std::string& dir, const std::string& sdp)
    : dir_(dir), out_(dir + "/decoded.wav")
{
    const std::string sdp_path = dir + "/audio.sdp";
    // The SDP must be on disk before the child starts, because ffmpeg opens it as its input. The
    // protocol whitelist is needed because that file leads on to rtp and udp.
    write_file(sdp_path, sdp);
    const std::vector<std::string> argv { "ffmpeg", "-nostdin", "-v", "error", "-y", "-protocol_whitelist",
        "file,udp,rtp", "-analyzeduration", "100000", "-threads", "1", "-i", sdp_path, "-map", "0:a", "-c:a",
        "pcm_s16le", "-f", "wav", out_ };
    Child::Options opts;
    opts.stderr_path = dir + "/ffmpeg-audio.log";
    child_ = std::make_unique<Child>(argv, opts);
}

SdpAudioReceiver::~SdpAudioReceiver() = default;

bool SdpAudioReceiver::wait_listening(int port, std::chrono::milliseconds timeout)
{
    // Both ports must be bound, since finish sends its BYE to port + 1.
    return wait_until([&] { return udp_port_in_use(port) && udp_port_in_use(port + 1); }, timeout);
}

std::optional<Pcm> SdpAudioReceiver::finish(int port, uint32_t ssrc)
{
    // ffmpeg reads its RTCP socket before its RTP socket, so the BYE must
    // not arrive before the stream has been read.
    wait_until([&] { return udp_receive_queue(port) == 0; }, std::chrono::seconds(10));
    // ffmpeg treats a BYE on every stream as the end of the input.
    for (int i = 0; i < 3 && child_->running(); ++i) {
        // A datagram can get lost or come too early, so the BYE is sent up to three times with up
        // to 3 seconds for ffmpeg to exit after each.
        send_rtcp_bye(port + 1, ssrc);
        child_->wait_for(std::chrono::seconds(3));
    }
    if (child_->running()) {
        // On SIGINT ffmpeg still completes its output file. SIGKILL is the last resort and may
        // leave the WAV sizes unfilled, a case read_wav copes with.
        child_->signal(SIGINT);
        if (!child_->wait_for(std::chrono::seconds(20))) {
            child_->signal(SIGKILL);
            child_->wait_for(std::chrono::seconds(5));
        }
    }
    return read_wav(out_);
}

std::string SdpAudioReceiver::log() const { return read_file(dir_ + "/ffmpeg-audio.log"); }

int16_t ulaw_to_linear(uint8_t u)
{
    // µ-law bytes are sent inverted. After inversion the top bit is the sign, then come three
    // exponent and four mantissa bits; 0x84 is the bias. 0xFF gives 0, and 0x00 gives 132 - (252
    // << 7) = -32124.
    u = static_cast<uint8_t>(~u);
    const int exponent = (u >> 4) & 7;
    const int magnitude = (((u & 0x0F) << 3) + 0x84) << exponent;
    return static_cast<int16_t>((u & 0x80) ? 0x84 - magnitude : magnitude - 0x84);
}

Pcm ulaw_pcm(const std::vector<RtpPacket>& packets)
{
    Pcm pcm;
    pcm.rate = 8000;
    pcm.channels = 1;
    // Payloads are joined in the order given; lost packets leave no gap and nothing is sorted.
    for (const RtpPacket& p : packets) {
        for (size_t i = 0; i < p.payload_size(); ++i) {
            pcm.samples.push_back(ulaw_to_linear(p.payload()[i]));
        }
    }
    return pcm;
}

void expect_tone(const std::optional<Pcm>& pcm, double tone_hz)
{
    ASSERT_TRUE(pcm.has_value());
    const ToneReport tone = analyse_tone(*pcm, 0, tone_hz, 0.25);
    // With a quarter second skipped at both ends, five windows need about one second of audio. A
    // failed ASSERT leaves only this function, so the calling test goes on.
    ASSERT_GE(tone.windows, 5);
    EXPECT_NEAR(tone.peak_hz, tone_hz, 5.0);
    EXPECT_GT(tone.mean_fraction, 0.8);
}

} // namespace vxtest

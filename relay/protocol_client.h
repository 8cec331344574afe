#pragma once
// What the media proxy needs from the client of a remote stream, whatever
// its protocol (RTSP, HTTP MJPEG, RTMP, SRT): start and stop it, ask what the
// stream carries, and receive its events and frames through one listener.

#include "relay/relay_event.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

// Where a client reports. Called on the client's own thread; the data is
// lent for the call. Encoded video arrives in start-code form, one picture
// or one parameter set per call.
class ProtocolListener {
public:
    virtual void event(const RelayEvent& event) = 0;
    virtual void video(const uint8_t* data, size_t size) = 0;
    virtual void audio(const uint8_t* data, size_t size) = 0;
    virtual void metadata(const uint8_t* data, size_t size) = 0;

protected:
    ~ProtocolListener() = default;
};

// How an RTSP source is received (the proxy settings' transport).
enum : int { RELAY_TRANSPORT_DEFAULT = 0, RELAY_TRANSPORT_UDP = 1, RELAY_TRANSPORT_MULTICAST = 2 };

class ProtocolClient {
public:
    // Stops the client: once destroyed it calls its listener no more.
    virtual ~ProtocolClient() = default;

    // Starts connecting; false when that failed at once (no event follows).
    virtual bool start(const char* url, const char* user, const char* pass) = 0;

    // The stream as the client learnt it (system codec numbers, 0 unknown).
    virtual int video_codec() const = 0;
    virtual int audio_codec() const = 0;
    virtual int sample_rate() const = 0;
    virtual int channels() const = 0;
    virtual int g726_bits() const { return 0; }

    // The H.264 SPS and PPS, or the H.265 VPS, SPS and PPS, each with its
    // start code, written into `out`; a unit that does not fit is left out.
    // Returns the bytes written.
    virtual size_t parameter_sets(std::span<uint8_t> out) const = 0;
    // The MPEG-4 fmtp parameter text; empty when the client has none.
    virtual std::string mp4_fmtp() const { return {}; }
    // The AudioSpecificConfig of AAC audio; empty when the client has none.
    virtual std::span<const uint8_t> aac_config() const { return {}; }
    // Delivers the parameter sets into the video callback, one unit a call.
    virtual void send_parameter_sets() = 0;
};

struct ClientOptions {
    int transport = RELAY_TRANSPORT_DEFAULT;
};

using ClientMaker = std::unique_ptr<ProtocolClient> (*)(ProtocolListener& listener, const ClientOptions& options);

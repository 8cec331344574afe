#pragma once
// What the media proxy needs from the client of a remote stream, whatever
// its protocol (RTSP, HTTP MJPEG, RTMP, SRT): start and stop it, ask what the
// stream carries, and receive its events and frames through one listener.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

// Event codes the clients report.
enum : int {
    RELAY_EVT_RTSP_CONNECT_FAILED = 0,
    RELAY_EVT_RTSP_CONNECTED_CLOSED = 2,
    RELAY_EVT_RTSP_PLAYING = 3,
    RELAY_EVT_RTSP_AUTH_FAILED = 6,      // the credentials were refused, or none usable
    RELAY_EVT_RTSP_NODATA = 7,
    RELAY_EVT_MJPEG_CLOSED = 20,         // the stream ended or failed after connecting
    RELAY_EVT_MJPEG_CONNECTING = 21,     // the receive thread started
    RELAY_EVT_MJPEG_CONNECT_FAILED = 22, // connecting, TLS or the request failed
    RELAY_EVT_MJPEG_CONNECTED = 23,      // the answer is a Motion-JPEG stream
    RELAY_EVT_MJPEG_RESUMED = 25,        // data flows again after a time-out
    RELAY_EVT_MJPEG_AUTH_FAILED = 26,    // the credentials were refused
    RELAY_EVT_MJPEG_NODATA = 27,         // no data for the receive time-out
    RELAY_EVT_RTMP_CLOSED = 40,          // the stream ended after connecting
    RELAY_EVT_RTMP_CONNECTING = 41,      // the receive thread started
    RELAY_EVT_RTMP_CONNECT_FAILED = 42,  // the connection could not be made
    RELAY_EVT_RTMP_VIDEO_INFO = 47,      // the video codec is known
    RELAY_EVT_RTMP_AUDIO_INFO = 48,      // the audio codec and parameters are known
    RELAY_EVT_SRT_CLOSED = 60,           // the stream ended after connecting
    RELAY_EVT_SRT_CONNECTING = 61,       // the receive thread started
    RELAY_EVT_SRT_CONNECT_FAILED = 62,   // the connection could not be made
    RELAY_EVT_SRT_RESUMED = 64,          // data flows again after a time-out
    RELAY_EVT_SRT_NODATA = 66,           // no data for the idle limit
    RELAY_EVT_SRT_VIDEO_INFO = 67,       // the video codec is known
    RELAY_EVT_SRT_AUDIO_INFO = 68,       // the audio codec and parameters are known
};

// The connection was lost or could not be made: the client is replaced.
bool relay_event_is_failure(int code);
// The source refused the credentials (a failure event follows).
bool relay_event_is_refusal(int code);
// The client now knows the stream's video (or audio) codec.
bool relay_event_tells_video(int code);
bool relay_event_tells_audio(int code);

// Where a client reports. Called on the client's own thread; the data is
// lent for the call. Encoded video arrives in start-code form, one picture
// or one parameter set per call.
class ProtocolListener {
public:
    virtual void event(int code) = 0;
    virtual void video(const uint8_t* data, size_t size) = 0;
    virtual void audio(const uint8_t* data, size_t size) = 0;
    virtual void metadata(const uint8_t* data, size_t size) = 0;

protected:
    ~ProtocolListener() = default;
};

// The protocol families; RTMP and SRT sources describe their stream only
// some time after they report it.
enum class ClientFamily : uint8_t { Rtsp, Http, Rtmp, Srt, Other };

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

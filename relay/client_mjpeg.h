#pragma once
// Motion-JPEG over HTTP(S) as a relay's protocol client, the probe that
// tells such a stream from an RTSP-over-HTTP tunnel, and the client made for
// http:// and https:// sources, which probes first and then plays either.

#include "relay/protocol_client.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct HTTP_CLN;
struct HTTP_MSG;

// The Motion-JPEG client's events under their own numbers, and what each
// means.
enum : int {
    RELAY_EVT_MJPEG_CLOSED = 20,         // the stream ended or failed after connecting
    RELAY_EVT_MJPEG_CONNECTING = 21,     // the receive thread started
    RELAY_EVT_MJPEG_CONNECT_FAILED = 22, // connecting, TLS or the request failed
    RELAY_EVT_MJPEG_CONNECTED = 23,      // the answer is a Motion-JPEG stream
    RELAY_EVT_MJPEG_RESUMED = 25,        // data flows again after a time-out
    RELAY_EVT_MJPEG_AUTH_FAILED = 26,    // the credentials were refused
    RELAY_EVT_MJPEG_NODATA = 27,         // no data for the receive time-out
};
inline constexpr RelayEventRow kMjpegEvents[] = {
    { RELAY_EVT_MJPEG_CLOSED, RelayEventKind::Closed },
    { RELAY_EVT_MJPEG_CONNECTING, RelayEventKind::Connecting },
    { RELAY_EVT_MJPEG_CONNECT_FAILED, RelayEventKind::Failed },
    { RELAY_EVT_MJPEG_CONNECTED, RelayEventKind::Connected, RELAY_KNOWS_VIDEO | RELAY_KNOWS_UNTIMED },
    { RELAY_EVT_MJPEG_RESUMED, RelayEventKind::Resumed },
    { RELAY_EVT_MJPEG_AUTH_FAILED, RelayEventKind::Refused },
    { RELAY_EVT_MJPEG_NODATA, RelayEventKind::NoData },
};
constexpr RelayEvent mjpeg_event(int code) { return relay_event(kMjpegEvents, code); }

// A 200 answer without a length whose type (application/octet-stream,
// text/plain or none) does not say Motion JPEG, though its body may show it
// is: such a stream is played when its first bytes are a multipart
// delimiter or a JPEG start-of-image.
bool mjpeg_may_be_unlabelled(const HTTP_MSG* msg);

// Asks `url` with one GET (a tunnel cookie among its headers, one retry with
// the credentials after a 401) and stores the answer's content type
// (HTTP_CTT_*) in `ctt_type` when the answer is 200. `cln` is the caller's,
// so that another thread can cut the probe short with http_cln_shutdown.
// `refused` (if given) tells a server that refused the credentials. With
// `keep_stream`, a 200 multipart/x-mixed-replace answer keeps its
// connection open in `cln`, for CHttpMjpeg::start_answered.
bool http_test(HTTP_CLN& cln, const char* url, const char* user, const char* pass, int* ctt_type, int timeout_ms,
    bool* refused = nullptr, bool keep_stream = false);
bool http_test(const char* url, const char* user, const char* pass, int* ctt_type, int timeout_ms);

// Pulls one multipart/x-mixed-replace stream of JPEG pictures on a receive
// thread of its own and hands each picture to the listener once, whole.
// It never reconnects by itself: the proxy replaces it after a failure.
class CHttpMjpeg final : public ProtocolClient {
public:
    explicit CHttpMjpeg(ProtocolListener& listener);
    // Stops: nothing reaches the listener afterwards.
    ~CHttpMjpeg() override;
    CHttpMjpeg(const CHttpMjpeg&) = delete;
    CHttpMjpeg& operator=(const CHttpMjpeg&) = delete;

    bool start(const char* url, const char* user, const char* pass) override;
    // Plays the stream of a connection whose answer (in rx_msg, with what
    // followed it) is already there, e.g. the probe's: a camera that serves
    // one client at a time is not asked twice.
    bool start_answered(std::unique_ptr<HTTP_CLN> cln);
    // Quick from any thread (other than the listener's calls): the
    // connection is shut down under the receive thread, which then ends.
    void stop();

    // Seconds without data before RELAY_EVT_MJPEG_NODATA; 10 by default.
    void set_rx_timeout(int seconds) { rx_timeout_ = seconds; }

    int video_codec() const override;
    int audio_codec() const override { return 0; }
    int sample_rate() const override { return 0; }
    int channels() const override { return 0; }
    size_t parameter_sets(std::span<uint8_t>) const override { return 0; }
    void send_parameter_sets() override { }

private:
    bool run_thread();
    void rx_thread();
    int receive();
    int stream_unlabelled(bool chunked);
    // `boundary` empty: bare JPEG pictures. `first`: body bytes already read.
    int stream(bool chunked, const std::string& boundary, std::span<const uint8_t> first);
    bool send_request();
    void notify(int code);
    void picture(std::span<const uint8_t> jpeg);
    void note_damaged(size_t count);

    ProtocolListener& listener_;
    std::unique_ptr<HTTP_CLN> http_;
    std::atomic<bool> running_ { false };
    std::atomic<bool> done_ { false };
    bool answered_ = false;
    std::atomic<int> rx_timeout_ { 10 };
    std::string url_;
    // Parts the stream's parser dropped so far.
    size_t damaged_ = 0;
    // Guards the calls into the listener against stop().
    std::mutex callback_lock_;
    bool listening_ = true;
    std::thread thread_;
};

// The client of an http:// or https:// source: probes the URL (5 s) on a
// thread of its own, then plays it with the RTSP client when the answer
// says it is a tunnel, else as Motion JPEG. Destruction cuts a probe short.
std::unique_ptr<ProtocolClient> make_http_source_client(ProtocolListener& listener, const ClientOptions& options);

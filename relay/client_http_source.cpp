// The client of http:// and https:// sources: a probe tells an
// RTSP-over-HTTP tunnel from a Motion-JPEG stream, then the matching client
// plays it.

#include "relay/client_mjpeg.h"

#include "base/log.h"
#include "http/http_cln.h"
#include "http/http_msg.h"
#include "relay/client_rtsp.h"
#include "relay/client_thread.h"
#include "rtsp/rtsp_session.h"

#include <system_error>
#include <utility>

namespace {

// Limit for the probe, passed to http_test; the destructor can cut it short.
constexpr int kProbeTimeoutMs = 5000;

class HttpSourceClient final : public ProtocolClient {
public:
    HttpSourceClient(ProtocolListener& listener, const ClientOptions& options)
        : listener_(listener)
        , options_(options)
        , probe_(std::make_unique<HTTP_CLN>())
    {
    }

    // A probe of a camera that does not answer would hold up whoever stops
    // the proxy (under the proxies' map lock) for its whole time-out.
    ~HttpSourceClient() override
    {
        // Set before the probe is interrupted, so that the thread sees it when http_test returns
        // and starts no client.
        cancelled_ = true;
        end_thread(thread_, done_, [this] {
            // The lock keeps play_probed_stream from swapping probe_ out while it is being shut
            // down.
            std::lock_guard<std::mutex> guard(probe_lock_);
            http_cln_shutdown(probe_.get());
        });
        // Released only once the probing thread has ended, since that thread may still be
        // assigning or starting the client.
        client_.reset();
    }

    // True means only that the thread was started; connection failures arrive later as listener
    // events. The url must not be null, while a null user or password becomes empty. A second call
    // is refused even after the first probe has finished, because the thread stays joinable until
    // destruction.
    bool start(const char* url, const char* user, const char* pass) override
    {
        if (thread_.joinable()) {
            return false;
        }
        url_ = url;
        user_ = user ? user : "";
        pass_ = pass ? pass : "";
        try {
            thread_ = std::thread([this] {
                choose_and_start();
                done_ = true;
            });
        } catch (const std::system_error&) {
            log_print(LL_ERROR, "%s, sys_os_create_thread failed!!!\r\n", "mjpeg_start");
            return false;
        }
        return true;
    }

    int video_codec() const override { return with_client(&ProtocolClient::video_codec); }
    int audio_codec() const override { return with_client(&ProtocolClient::audio_codec); }
    int sample_rate() const override { return with_client(&ProtocolClient::sample_rate); }
    int channels() const override { return with_client(&ProtocolClient::channels); }
    int g726_bits() const override { return with_client(&ProtocolClient::g726_bits); }
    size_t parameter_sets(std::span<uint8_t> out) const override
    {
        // The pointer is loaded once so that the null test and the call use the same value. It
        // stays valid until destruction because the client is assigned only once.
        const ProtocolClient* c = current_;
        return c ? c->parameter_sets(out) : 0;
    }
    std::string mp4_fmtp() const override
    {
        const ProtocolClient* c = current_;
        return c ? c->mp4_fmtp() : std::string();
    }
    std::span<const uint8_t> aac_config() const override
    {
        const ProtocolClient* c = current_;
        return c ? c->aac_config() : std::span<const uint8_t>();
    }
    void send_parameter_sets() override
    {
        if (ProtocolClient* c = current_) {
            c->send_parameter_sets();
        }
    }

private:
    int with_client(int (ProtocolClient::*get)() const) const
    {
        const ProtocolClient* c = current_;
        return c ? (c->*get)() : 0;
    }

    void choose_and_start()
    {
        int ctt = HTTP_CTT_NONE;
        bool refused = false;
        const bool answered
            = http_test(*probe_, url_.c_str(), user_.c_str(), pass_.c_str(), &ctt, kProbeTimeoutMs, &refused, true);
        if (cancelled_) {
            return;
        }
        if (refused) {
            // Asking again for the stream would only be refused again.
            listener_.event(mjpeg_event(RELAY_EVT_MJPEG_AUTH_FAILED));
            listener_.event(mjpeg_event(RELAY_EVT_MJPEG_CONNECT_FAILED));
            return;
        }
        const bool tunnel = answered && ctt == HTTP_CTT_RTSP_TUNNELLED;
        // The probe keeps the connection of a Motion-JPEG stream, and of one
        // whose first bytes may show it is one.
        if (answered && probe_->rx_msg != nullptr) {
            play_probed_stream();
            return;
        }
        std::unique_ptr<ProtocolClient> client;
        if (tunnel) {
            client = make_rtsp_play_client(listener_, options_);
        } else {
            client = std::make_unique<CHttpMjpeg>(listener_);
        }
        ProtocolClient& started = *client;
        client_ = std::move(client);
        current_ = &started;
        if (!started.start(url_.c_str(), user_.c_str(), pass_.c_str())) {
            log_print(LL_ERROR, "%s, start failed\r\n", tunnel ? "rtsp_over_http" : "mjpeg_start");
            // A tunnel that could not start ends as the RTSP client's
            // sessions do.
            listener_.event(
                tunnel ? rtsp_relay_event(RTSP_EVT_CLOSED) : mjpeg_event(RELAY_EVT_MJPEG_CONNECT_FAILED));
        }
    }

    // The probe's answer is the stream already: it is played on that
    // connection.
    void play_probed_stream()
    {
        std::unique_ptr<HTTP_CLN> answered;
        {
            std::lock_guard<std::mutex> guard(probe_lock_);
            answered = std::exchange(probe_, std::make_unique<HTTP_CLN>());
        }
        auto mjpeg = std::make_unique<CHttpMjpeg>(listener_);
        CHttpMjpeg& started = *mjpeg;
        client_ = std::move(mjpeg);
        current_ = &started;
        if (!started.start_answered(std::move(answered))) {
            listener_.event(mjpeg_event(RELAY_EVT_MJPEG_CONNECT_FAILED));
        }
    }

    // Held by reference and handed on to the inner client, so the listener has to outlive this
    // object.
    ProtocolListener& listener_;
    const ClientOptions options_;
    std::string url_;
    std::string user_;
    std::string pass_;
    std::mutex probe_lock_;
    std::unique_ptr<HTTP_CLN> probe_;
    // Written by the probing thread only, read after it was joined.
    std::unique_ptr<ProtocolClient> client_;
    // Non-owning view of client_, atomic because the probing thread sets it while other threads
    // may be calling the getters.
    std::atomic<ProtocolClient*> current_ { nullptr };
    std::atomic<bool> cancelled_ { false };
    std::atomic<bool> done_ { false };
    std::thread thread_;
};

} // namespace

std::unique_ptr<ProtocolClient> make_http_source_client(ProtocolListener& listener, const ClientOptions& options)
{
    return std::make_unique<HttpSourceClient>(listener, options);
}

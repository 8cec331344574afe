// The media proxy's client supervision: starting the client its scheme
// line names, what the client reports (on the client's thread), the events
// the proxy's own thread acts on, replacing a client that failed after a
// growing pause, and the source's health as the clients fare.

#include "relay/media_proxy.h"

#include "base/codec_ids.h"
#include "base/log.h"
#include "base/url.h"
#include "relay/client_schemes.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace {

// The pause doubles while it is at most this many units: 2, 4, 8, 16, 16, ...
constexpr int kPauseDoublingLimit = 9;

// Not a client's event: the client could not even be started.
constexpr RelayEvent kStartFailed { RelayEventKind::Failed, 0, -1 };

} // namespace

void CMediaProxy::addHealthCallback(SourceHealthCallback callback, void* user)
{
    std::lock_guard<std::mutex> guard(health_lock_);
    const bool listed = std::ranges::any_of(
        health_listeners_, [&](const auto& l) { return l.first == callback && l.second == user; });
    if (!listed) {
        health_listeners_.emplace_back(callback, user);
    }
    callback(health_, user);
}

void CMediaProxy::delHealthCallback(SourceHealthCallback callback, void* user)
{
    std::lock_guard<std::mutex> guard(health_lock_);
    std::erase_if(health_listeners_, [&](const auto& l) { return l.first == callback && l.second == user; });
}

SourceHealth CMediaProxy::health() const
{
    std::lock_guard<std::mutex> guard(health_lock_);
    return health_;
}

// Under health_lock_.
void CMediaProxy::tellHealth()
{
    for (const auto& [callback, user] : health_listeners_) {
        callback(health_, user);
    }
}

void CMediaProxy::noteSourceFailed(uint32_t generation, bool refused, const char* why)
{
    std::lock_guard<std::mutex> guard(health_lock_);
    // A client reports one failure in several events (a refusal, then the
    // end of its session): the first one counts.
    if (failed_generation_ == generation) {
        return;
    }
    failed_generation_ = generation;
    if (!health_.lost) {
        health_.lost = true;
        health_.lost_since = std::chrono::steady_clock::now();
    }
    health_.refused = refused;
    ++health_.failures;
    // The log's words unless they name a credential (a refusal may quote
    // the user name).
    const std::string_view said = why ? why : "";
    const bool clean = std::ranges::none_of(
        credentials_, [&](const std::string& c) { return said.find(c) != std::string_view::npos; });
    health_.failure = "source " + source_name_;
    if (refused) {
        health_.failure += " refused the credentials";
    } else {
        health_.failure += " failed";
    }
    if (!said.empty() && clean) {
        health_.failure += ": ";
        health_.failure += said;
    } else if (!refused) {
        health_.failure += ": the connection was lost or could not be made";
    }
    tellHealth();
}

void CMediaProxy::noteSourceUp()
{
    std::lock_guard<std::mutex> guard(health_lock_);
    if (health_.lost) {
        health_.lost = false;
        health_.refused = false;
        tellHealth();
    }
}

// ---- the client's thread ----

bool CMediaProxy::current(const ClientLink& link) const
{
    return link.client != nullptr && link.generation == generation_;
}

void CMediaProxy::onEvent(const ClientLink& link, const RelayEvent& event)
{
    if (!current(link)) {
        return;
    }
    const ProtocolClient& client = *link.client;
    const bool video = event.tells_media() && (event.media & RELAY_KNOWS_VIDEO);
    const bool audio = event.tells_media() && (event.media & RELAY_KNOWS_AUDIO);
    const bool refused = event.kind == RelayEventKind::Refused;
    if (event.lost() || refused) {
        source_up_ = false;
        // Read here: it is the client thread's own last error.
        noteSourceFailed(link.generation, refused, log_thread_last_error());
    } else if (video || audio) {
        source_up_ = true;
        noteSourceUp();
    }
    if (video || audio) {
        std::lock_guard<std::mutex> guard(media_lock_);
        if (video) {
            mjpeg_source_ = (event.media & RELAY_KNOWS_UNTIMED) != 0;
            source_.video_codec = client.video_codec();
            if (source_.video_codec != VIDEO_CODEC_NONE) {
                source_media_ |= PROXY_MEDIA_VIDEO;
            }
        }
        if (audio) {
            source_.audio_codec = client.audio_codec();
            if (source_.audio_codec != AUDIO_CODEC_NONE) {
                source_.sample_rate = client.sample_rate();
                source_.channels = client.channels();
                source_.g726_bits = client.g726_bits();
                source_media_ |= PROXY_MEDIA_AUDIO;
            }
        }
        connected_ = true;
    }
    post(event);
}

void CMediaProxy::post(const RelayEvent& event)
{
    {
        std::lock_guard<std::mutex> guard(event_lock_);
        if (stopping_) {
            return;
        }
        if (event.lost()) {
            // One replacement answers any number of failures of a client.
            if (pending_failure_) {
                return;
            }
            pending_failure_ = event;
        } else if (event_count_ < kEventSlots) {
            events_[(event_head_ + event_count_) % kEventSlots] = event;
            ++event_count_;
        } else {
            return;
        }
    }
    event_cv_.notify_one();
}

// ---- the proxy's thread ----

void CMediaProxy::notifyHandler()
{
    if (!startConn()) {
        noteSourceFailed(generation_.load(), false, log_thread_last_error());
        std::lock_guard<std::mutex> guard(event_lock_);
        pending_failure_ = kStartFailed;
    }
    RelayEvent event;
    while (takeEvent(event)) {
        if (event.code != kStartFailed.code) {
            log_print(LL_DEBUG, "%s, evt = %d\r\n", "notifyHandler", event.code);
        }
        if (event.lost()) {
            reconnect();
        } else if (event.tells_media() && (event.media & RELAY_KNOWS_VIDEO)) {
            int codec = VIDEO_CODEC_NONE;
            {
                std::lock_guard<std::mutex> guard(media_lock_);
                codec = source_.video_codec;
            }
            // The picture size is learnt from the parameter sets, and new
            // subscribers can start decoding with them.
            if (has_param_sets(codec) && conn_.client) {
                conn_.client->send_parameter_sets();
            }
        }
    }
    stopConn();
}

bool CMediaProxy::takeEvent(RelayEvent& event)
{
    std::unique_lock<std::mutex> lock(event_lock_);
    event_cv_.wait(lock, [this] { return stopping_ || pending_failure_ || event_count_ > 0; });
    if (stopping_) {
        return false;
    }
    if (pending_failure_) {
        event = *pending_failure_;
        return true;
    }
    event = events_[event_head_];
    event_head_ = (event_head_ + 1) % kEventSlots;
    --event_count_;
    return true;
}

void CMediaProxy::reconnect()
{
    int pause = pause_;
    if (pause <= kPauseDoublingLimit) {
        pause *= 2;
        pause_ = pause;
    }
    {
        std::unique_lock<std::mutex> lock(event_lock_);
        if (event_cv_.wait_for(lock, options_.pause_unit * pause, [this] { return stopping_; })) {
            return;
        }
    }
    stopConn();
    {
        // What the old client reported is of no use to the new one.
        std::lock_guard<std::mutex> guard(event_lock_);
        event_count_ = 0;
        pending_failure_.reset();
    }
    if (!startConn()) {
        noteSourceFailed(generation_.load(), false, log_thread_last_error());
        std::lock_guard<std::mutex> guard(event_lock_);
        pending_failure_ = kStartFailed;
    }
}

bool CMediaProxy::startConn()
{
    ProxySettings wanted;
    {
        std::lock_guard<std::mutex> guard(media_lock_);
        wanted = settings_;
    }
    char safe[256];
    url_strip_userinfo(wanted.url.c_str(), safe, sizeof(safe));
    const ClientChoice choice = relay_client_for(wanted.url.c_str());
    if (!choice.make) {
        log_print(LL_ERROR, "%s, no client for %s\r\n", "startConn", safe);
        return false;
    }
    auto link = std::make_unique<ClientLink>(*this, generation_.load());
    std::unique_ptr<ProtocolClient> client = choice.make(*link, ClientOptions { wanted.transport });
    if (!client) {
        log_print(LL_ERROR, choice.make_failed, "startConn");
        return false;
    }
    link->client = client.get();
    ProtocolClient& started = *client;
    {
        std::lock_guard<std::mutex> guard(client_lock_);
        conn_ = Connection { std::move(link), std::move(client) };
        late_media_ = choice.late_media;
    }
    if (!started.start(wanted.url.c_str(), wanted.user.c_str(), wanted.pass.c_str())) {
        log_print(LL_ERROR, "%s, start %s failed\r\n", "startConn", safe);
        return false;
    }
    return true;
}

void CMediaProxy::stopConn()
{
    Connection old;
    {
        std::lock_guard<std::mutex> guard(client_lock_);
        old = std::move(conn_);
        // From here on, whatever the old client still reports is dropped.
        ++generation_;
    }
    old.client.reset();
    old.link.reset();
}

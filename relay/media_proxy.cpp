// The media proxy's life: making it (and its thread), stopping it, what it
// tells of itself, and the proxies shared by equal settings. The rest is
// split by job: proxy_clients.cpp (the client and its events), proxy_recodec.cpp
// (pass or transcode), proxy_fanout.cpp (the subscribers) and proxy_sdp.cpp
// (the fmtp lines).

#include "relay/media_proxy.h"

#include "base/url.h"
#include "media/audio_decoder.h"
#include "media/audio_encoder/audio_encoder.h"
#include "media/video_decoder.h"
#include "media/video_encoder.h"

#include <string>
#include <vector>
namespace {

std::string url_without_userinfo(const std::string& url)
{
    std::string out(url.size() + 8, '\0'); // a hidden passphrase reads "***"
    url_strip_userinfo(url.c_str(), out.data(), out.size());
    return out.c_str();
}

// The user names and passwords of a source (its settings' and its URL's),
// which no failure text may carry.
std::vector<std::string> credentials_of(const ProxySettings& s)
{
    std::vector<std::string> out { s.user, s.pass };
    const size_t room = s.url.size() + 1;
    std::string scheme(room, '\0'), user(room, '\0'), pass(room, '\0'), host(room, '\0'), path(room, '\0');
    int port = -1;
    url_split(s.url.c_str(), scheme.data(), room, user.data(), room, pass.data(), room, host.data(), room, path.data(),
        room, &port);
    out.emplace_back(user.c_str());
    out.emplace_back(pass.c_str());
    std::erase_if(out, [](const std::string& c) { return c.empty(); });
    return out;
}

} // namespace

CMediaProxy::CMediaProxy(const ProxySettings& settings, const ProxyOptions& options)
    : options_(options)
    , settings_(settings)
    , source_name_(url_without_userinfo(settings.url))
    , credentials_(credentials_of(settings))
{
    notify_thread_ = std::thread([this] { notifyHandler(); });
}

CMediaProxy::~CMediaProxy()
{
    {
        std::lock_guard<std::mutex> guard(event_lock_);
        // Set under the lock so that the proxy's thread cannot test the flag, miss the
        // notification and then sleep on, which would leave the join below hanging.
        stopping_ = true;
    }
    event_cv_.notify_all();
    // The thread stops the client as it leaves: after the join nothing
    // feeds the codecs any more.
    if (notify_thread_.joinable()) {
        notify_thread_.join();
    }
    // Each decoder goes before its encoder because the decoded-frame callbacks use the encoder
    // pointer without checking it.
    video_decoder_.reset();
    audio_decoder_.reset();
    video_encoder_.reset();
    audio_encoder_.reset();
}

bool CMediaProxy::ready() const
{
    // A medium the source lacks counts as decided. With video only, the audio state may stay
    // undecided for good without holding this back.
    const uint8_t media = source_media_;
    return connected_ && (!(media & PROXY_MEDIA_VIDEO) || video_state_ != RECODEC_UNDECIDED)
        && (!(media & PROXY_MEDIA_AUDIO) || audio_state_ != RECODEC_UNDECIDED);
}

ProxySettings CMediaProxy::settings() const
{
    std::lock_guard<std::mutex> guard(media_lock_);
    return settings_;
}

// ---- the shared proxies ----

namespace {

ProxyRegistry& registry()
{
    // Built on first use, and the language guarantees that agents calling at the same time see a
    // single registry.
    static ProxyRegistry proxies;
    return proxies;
}

} // namespace

ProxyRef getProxy(const ProxySettings& settings)
{
    return registry().acquire(settings, [](const ProxySettings& s) { return std::make_unique<CMediaProxy>(s); });
}

void freeProxy(ProxyRef& proxy) { proxy.reset(); }

size_t proxyCount() { return registry().size(); }

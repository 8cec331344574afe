#include "relay/media_proxy.h"

#include "base/codec_ids.h"
#include "base/log.h"
#include "base/media_kind.h"
#include "base/url.h"
#include "bitstream/nal.h"
#include "bitstream/video_size.h"
#include "media/audio_decoder.h"
#include "media/audio_encoder/audio_encoder.h"
#include "media/demux_fmtp.h"
#include "media/video_decoder.h"
#include "media/video_encoder.h"
#include "relay/client_schemes.h"
#include "rtp/rtp_jpeg_scan.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/pixfmt.h>
#include <libavutil/samplefmt.h>
}

namespace {

constexpr size_t kH264ParamSetLimit = 1024;
constexpr size_t kH265ParamSetLimit = 2048;
constexpr double kDefaultFrameRate = 25.0;
// The pause doubles while it is at most this many units: 2, 4, 8, 16, 16, ...
constexpr int kPauseDoublingLimit = 9;
// Not a client's event: the client could not even be started.
constexpr RelayEvent kStartFailed { RelayEventKind::Failed, 0, -1 };

bool has_param_sets(int codec) { return codec == VIDEO_CODEC_H264 || codec == VIDEO_CODEC_H265; }

// A key picture, or the parameter sets that lead one.
bool starts_decoding(int codec, uint8_t nal_type)
{
    return codec == VIDEO_CODEC_H265 ? (nal_type >= 16 && nal_type <= 23) || (nal_type >= 32 && nal_type <= 34)
                                     : nal_type == 5 || nal_type == 7 || nal_type == 8;
}

// Whether any NAL unit of a unit in start-code form is one to start with:
// a whole picture may open with a delimiter or SEI.
bool holds_start(int codec, std::span<const uint8_t> unit)
{
    const uint8_t* const end = unit.data() + unit.size();
    for (const uint8_t* p = avc_find_startcode(unit.data(), end); p < end;) {
        const uint8_t* next = avc_find_startcode(p + 3, end);
        const int len = static_cast<int>(next - p);
        if (starts_decoding(codec, codec == VIDEO_CODEC_H265 ? avc_h265_nal_type(p, len) : avc_h264_nal_type(p, len))) {
            return true;
        }
        p = next;
    }
    return false;
}

// The two-byte AAC-LC AudioSpecificConfig for a rate and channel count.
std::array<uint8_t, 2> aac_lc_config(int rate, int channels)
{
    static constexpr int kRates[] = { 96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025,
        8000, 7350 };
    constexpr int kAacLc = 2;
    constexpr int kIndex44100 = 4;
    const auto* found = std::ranges::find(kRates, rate);
    const int index = found != std::end(kRates) ? static_cast<int>(found - std::begin(kRates)) : kIndex44100;
    return { static_cast<uint8_t>((kAacLc << 3) | (index >> 1)),
        static_cast<uint8_t>(((index & 1) << 7) | ((channels & 0x0F) << 3)) };
}

// A line the codec classes made (newly allocated), taken over.
std::string take_line(char* line)
{
    std::string text = line ? line : "";
    std::free(line);
    return text;
}

} // namespace

class CMediaProxy::ClientLink final : public ProtocolListener {
public:
    ClientLink(CMediaProxy& proxy, uint32_t generation)
        : generation(generation)
        , proxy_(proxy)
    {
    }
    void event(const RelayEvent& event) override { proxy_.onEvent(*this, event); }
    void video(const uint8_t* data, size_t size) override { proxy_.onVideo(*this, data, size); }
    void audio(const uint8_t* data, size_t size) override { proxy_.onAudio(*this, data, size); }
    void metadata(const uint8_t* data, size_t size) override { proxy_.onMetadata(*this, data, size); }

    const uint32_t generation;
    ProtocolClient* client = nullptr;

private:
    CMediaProxy& proxy_;
};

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
        stopping_ = true;
    }
    event_cv_.notify_all();
    // The thread stops the client as it leaves: after the join nothing
    // feeds the codecs any more.
    if (notify_thread_.joinable()) {
        notify_thread_.join();
    }
    video_decoder_.reset();
    audio_decoder_.reset();
    video_encoder_.reset();
    audio_encoder_.reset();
}

void CMediaProxy::addCallback(ProxyCallback callback, void* user)
{
    std::lock_guard<std::mutex> guard(subscriber_lock_);
    const bool listed = std::ranges::any_of(
        subscribers_, [&](const Subscriber& s) { return s.callback == callback && s.user == user; });
    if (!listed) {
        subscribers_.push_back({ callback, user, std::nullopt });
    }
}

void CMediaProxy::delCallback(ProxyCallback callback, void* user)
{
    std::lock_guard<std::mutex> guard(subscriber_lock_);
    std::erase_if(subscribers_, [&](const Subscriber& s) { return s.callback == callback && s.user == user; });
}

bool CMediaProxy::ready() const
{
    const uint8_t media = source_media_;
    return connected_ && (!(media & PROXY_MEDIA_VIDEO) || video_state_ != RECODEC_UNDECIDED)
        && (!(media & PROXY_MEDIA_AUDIO) || audio_state_ != RECODEC_UNDECIDED);
}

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

ProxySettings CMediaProxy::settings() const
{
    std::lock_guard<std::mutex> guard(media_lock_);
    return settings_;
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

void CMediaProxy::onVideo(const ClientLink& link, const uint8_t* data, size_t size)
{
    if (!current(link) || size == 0) {
        return;
    }
    std::lock_guard<std::mutex> guard(media_lock_);
    if (source_.width == 0 || source_.height == 0) {
        avc_parse_video_size(source_.video_codec, data, static_cast<uint32_t>(size), &source_.width, &source_.height);
    }
    switch (needVideoRecodec(*link.client, data, size)) {
    case RECODEC_TRANSCODE: video_decoder_->decode(data, static_cast<int>(size), AV_NOPTS_VALUE); break;
    case RECODEC_PASS: deliverPassThrough(*link.client, data, size); break;
    default: break; // nothing can be done with it before the size is known
    }
}

void CMediaProxy::onAudio(const ClientLink& link, const uint8_t* data, size_t size)
{
    if (!current(link) || size == 0) {
        return;
    }
    std::lock_guard<std::mutex> guard(media_lock_);
    if (needAudioRecodec() == RECODEC_TRANSCODE) {
        audio_decoder_->decodeBuffer(data, static_cast<int>(size), AV_NOPTS_VALUE);
    } else {
        deliver(data, size, MEDIA_KIND_AUDIO);
    }
}

void CMediaProxy::onMetadata(const ClientLink& link, const uint8_t* data, size_t size)
{
    if (current(link) && size > 0) {
        deliver(data, size, MEDIA_KIND_META);
    }
}

int CMediaProxy::needVideoRecodec(ProtocolClient& client, const uint8_t* data, size_t size)
{
    if (video_state_ != RECODEC_UNDECIDED) {
        return video_state_;
    }
    // JPEG goes out as RTP/JPEG, which cannot describe every JPEG: what the
    // first picture is tells, for the whole session. A picture refused
    // picture after picture would mean nothing ever arrives.
    bool reencode = false;
    RtpJpegVerdict verdict;
    if (source_.video_codec == VIDEO_CODEC_JPEG) {
        verdict = rtp_jpeg_check(data, static_cast<int>(std::min<size_t>(size, INT32_MAX)));
        if ((source_.width == 0 || source_.height == 0) && verdict.width > 0 && verdict.height > 0) {
            // Only a baseline frame header gives the size otherwise.
            source_.width = verdict.width;
            source_.height = verdict.height;
        }
        if (verdict.fit == RtpJpegFit::Reencode && source_.width > 0 && source_.height > 0) {
            reencode = true;
        }
    }
    ProxySettings& s = settings_;
    VideoEncodeParam param {};
    if (!(s.flags & PROXY_FLAG_TARGET) || !(s.media_flags & PROXY_MEDIA_VIDEO)) {
        // The source's own codec at its own size.
        if (!reencode) {
            video_state_ = RECODEC_PASS;
            return RECODEC_PASS;
        }
        param.codec = VIDEO_CODEC_JPEG;
        param.width = source_.width;
        param.height = source_.height;
        param.frameRate = s.frame_rate > 0 ? s.frame_rate : kDefaultFrameRate;
        param.bitrate = s.video_bitrate;
        sayJpegReencode(verdict.reason);
        return openVideoTranscoder(client, param);
    }
    if (source_.width == 0 || source_.height == 0) {
        return RECODEC_UNDECIDED;
    }
    if (s.video_codec == VIDEO_CODEC_NONE) {
        s.video_codec = source_.video_codec;
    }
    if (s.width == 0) {
        s.width = source_.width;
    }
    if (s.height == 0) {
        s.height = source_.height;
    }
    if (!(s.frame_rate > 0)) {
        s.frame_rate = kDefaultFrameRate;
    }
    if (s.video_codec == source_.video_codec && s.width == source_.width && s.height == source_.height) {
        if (!reencode) {
            video_state_ = RECODEC_PASS;
            return RECODEC_PASS;
        }
        sayJpegReencode(verdict.reason);
    }
    param.codec = s.video_codec;
    param.width = s.width;
    param.height = s.height;
    param.frameRate = s.frame_rate;
    param.bitrate = s.video_bitrate;
    return openVideoTranscoder(client, param);
}

void CMediaProxy::sayJpegReencode(const char* reason) const
{
    char safe[256];
    url_strip_userinfo(settings_.url.c_str(), safe, sizeof(safe));
    log_print(LL_INFO, "%s, %s: RTP/JPEG cannot carry its pictures (%s), re-encoding them to baseline jpeg at %dx%d\r\n",
        "needVideoRecodec", safe, reason, source_.width, source_.height);
}

// param: the target codec, size, rate and bit rate.
int CMediaProxy::openVideoTranscoder(ProtocolClient& client, VideoEncodeParam param)
{
    auto decoder = std::make_unique<CVideoDecoder>();
    const std::span<const uint8_t> extradata = sourceParamSets(client, kH264ParamSetLimit);
    if (!decoder->init(source_.video_codec, extradata.data(), static_cast<int>(extradata.size()), HW_DECODE_AUTO)) {
        log_print(LL_ERROR, "%s, video decoder init failed\r\n", "needVideoRecodec");
        video_state_ = RECODEC_PASS;
        return RECODEC_PASS;
    }
    auto encoder = std::make_unique<CVideoEncoder>();
    param.srcWidth = source_.width;
    param.srcHeight = source_.height;
    param.srcPixFmt = AV_PIX_FMT_YUV420P;
    param.flip = 0;
    if (!encoder->init(&param)) {
        log_print(LL_ERROR, "%s, video encoder init failed\r\n", "needVideoRecodec");
        video_state_ = RECODEC_PASS;
        return RECODEC_PASS;
    }
    decoder->callback = decodedVideo;
    decoder->userData = this;
    encoder->addCallback(encodedVideo, this);
    video_decoder_ = std::move(decoder);
    video_encoder_ = std::move(encoder);
    video_state_ = RECODEC_TRANSCODE;
    return RECODEC_TRANSCODE;
}

int CMediaProxy::needAudioRecodec()
{
    if (audio_state_ != RECODEC_UNDECIDED) {
        return audio_state_;
    }
    ProxySettings& s = settings_;
    if (!(s.flags & PROXY_FLAG_TARGET) || !(s.media_flags & PROXY_MEDIA_AUDIO)) {
        audio_state_ = RECODEC_PASS;
        return RECODEC_PASS;
    }
    if (s.audio_codec == AUDIO_CODEC_NONE) {
        s.audio_codec = source_.audio_codec;
    }
    // G.711 goes out on its static payload types, which fix 8000 Hz mono;
    // taking the source's rate would send a 44.1 kHz AAC source's tone at a
    // fifth of its pitch.
    const bool g711 = s.audio_codec == AUDIO_CODEC_G711U || s.audio_codec == AUDIO_CODEC_G711A;
    if (s.sample_rate == 0) {
        s.sample_rate = g711 ? 8000 : source_.sample_rate;
    }
    if (s.channels == 0) {
        s.channels = g711 ? 1 : source_.channels;
    }
    if (s.audio_codec == source_.audio_codec && s.sample_rate == source_.sample_rate
        && s.channels == source_.channels) {
        audio_state_ = RECODEC_PASS;
        return RECODEC_PASS;
    }

    auto decoder = std::make_unique<CAudioDecoder>();
    if (!decoder->init(source_.audio_codec, source_.sample_rate, source_.channels, source_.g726_bits)) {
        log_print(LL_ERROR, "%s, audio decoder init failed\r\n", "needAudioRecodec");
        audio_state_ = RECODEC_PASS;
        return RECODEC_PASS;
    }
    auto encoder = std::make_unique<CAudioEncoder>();
    AudioEncodeParam param {};
    param.srcSampleRate = source_.sample_rate;
    param.srcChannels = source_.channels;
    param.srcSampleFmt = AV_SAMPLE_FMT_S16;
    param.codec = s.audio_codec;
    param.sampleRate = s.sample_rate;
    param.channels = s.channels;
    param.bitrate = s.audio_bitrate;
    param.sampleFmt = AV_SAMPLE_FMT_S16;
    if (!encoder->init(&param)) {
        log_print(LL_ERROR, "%s, audio encoder init failed\r\n", "needAudioRecodec");
        audio_state_ = RECODEC_PASS;
        return RECODEC_PASS;
    }
    decoder->setCallback(decodedAudio, this);
    encoder->addCallback(encodedAudio, this);
    audio_decoder_ = std::move(decoder);
    audio_encoder_ = std::move(encoder);
    audio_state_ = RECODEC_TRANSCODE;
    return RECODEC_TRANSCODE;
}

std::span<const uint8_t> CMediaProxy::sourceParamSets(ProtocolClient& client, size_t limit)
{
    const size_t n = client.parameter_sets(std::span<uint8_t>(param_sets_.data(), std::min(limit, param_sets_.size())));
    return { param_sets_.data(), n };
}

void CMediaProxy::deliver(const uint8_t* data, size_t size, int kind)
{
    std::lock_guard<std::mutex> guard(subscriber_lock_);
    for (const Subscriber& s : subscribers_) {
        s.callback(data, size, kind, s.user);
    }
}

void CMediaProxy::deliverPassThrough(ProtocolClient& client, const uint8_t* data, size_t size)
{
    const int codec = source_.video_codec;
    if (!has_param_sets(codec)) {
        deliver(data, size, MEDIA_KIND_VIDEO);
        return;
    }
    const std::span<const uint8_t> unit(data, size);
    std::span<const uint8_t> sets;
    bool fetched = false;
    std::lock_guard<std::mutex> guard(subscriber_lock_);
    for (Subscriber& s : subscribers_) {
        if (!s.injector) {
            // A stream relayed as it is may carry its own parameter sets and
            // key pictures in several units.
            s.injector.emplace(codec, ParamSetInjector::Rule::SkipCarriedAndRepeated);
        }
        if (!s.started && !starts_decoding(codec, s.injector->unit_type(unit)) && !holds_start(codec, unit)) {
            continue;
        }
        s.started = true;
        if (s.injector->before(unit)) {
            if (!fetched) {
                sets = sourceParamSets(client, codec == VIDEO_CODEC_H265 ? kH265ParamSetLimit : kH264ParamSetLimit);
                fetched = true;
            }
            if (!sets.empty()) {
                s.callback(sets.data(), sets.size(), MEDIA_KIND_VIDEO, s.user);
            }
        }
        s.callback(data, size, MEDIA_KIND_VIDEO, s.user);
    }
}

void CMediaProxy::decodedVideo(AVFrame* frame, void* user)
{
    static_cast<CMediaProxy*>(user)->video_encoder_->encode(frame);
}

void CMediaProxy::decodedAudio(AVFrame* frame, void* user)
{
    static_cast<CMediaProxy*>(user)->audio_encoder_->encode(frame);
}

void CMediaProxy::encodedVideo(uint8_t* data, int size, int, void* user)
{
    if (size > 0) {
        static_cast<CMediaProxy*>(user)->deliver(data, static_cast<size_t>(size), MEDIA_KIND_VIDEO);
    }
}

void CMediaProxy::encodedAudio(uint8_t* data, int size, int, void* user)
{
    if (size > 0) {
        static_cast<CMediaProxy*>(user)->deliver(data, static_cast<size_t>(size), MEDIA_KIND_AUDIO);
    }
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

// ---- what the agents see ----

std::string CMediaProxy::getVideoAuxSDPLine(int payloadType)
{
    std::lock_guard<std::mutex> media(media_lock_);
    if (video_encoder_) {
        return take_line(video_encoder_->getAuxSDPLine(payloadType));
    }
    std::lock_guard<std::mutex> guard(client_lock_);
    if (!conn_.client) {
        return {};
    }
    ProtocolClient& client = *conn_.client;
    switch (source_.video_codec) {
    case VIDEO_CODEC_H264: return fmtp_h264_line(payloadType, sourceParamSets(client, kH264ParamSetLimit));
    case VIDEO_CODEC_H265: return fmtp_h265_line(payloadType, sourceParamSets(client, kH265ParamSetLimit));
    case VIDEO_CODEC_MP4: {
        const std::string params = client.mp4_fmtp();
        if (params.empty()) {
            log_print(LL_ERROR, "%s, get_mp4_sdp_desc failed\r\n", "getMP4AuxSDPLine");
            return {};
        }
        return "a=fmtp:" + std::to_string(payloadType) + " " + params;
    }
    default: return {};
    }
}

std::string CMediaProxy::getAudioAuxSDPLine(int payloadType)
{
    std::lock_guard<std::mutex> media(media_lock_);
    if (audio_encoder_) {
        return take_line(audio_encoder_->getAuxSDPLine(payloadType));
    }
    if (source_.audio_codec != AUDIO_CODEC_AAC) {
        return {};
    }
    std::lock_guard<std::mutex> guard(client_lock_);
    if (!conn_.client) {
        return fmtp_aac_line(payloadType, aac_lc_config(8000, 1));
    }
    const std::span<const uint8_t> config = conn_.client->aac_config();
    if (!config.empty()) {
        return fmtp_aac_line(payloadType, config);
    }
    return fmtp_aac_line(payloadType, aac_lc_config(source_.sample_rate, source_.channels));
}

// ---- the shared proxies ----

namespace {

ProxyRegistry& registry()
{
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

// The media proxy's fan-out: its subscribers, and handing them each unit
// (transcoded, metadata, or passed through with the parameter sets a
// decoder needs, from a unit it can start with).

#include "relay/media_proxy.h"

#include "base/codec_ids.h"
#include "base/media_kind.h"
#include "bitstream/nal.h"

#include <algorithm>

namespace {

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

} // namespace

bool CMediaProxy::has_param_sets(int codec) { return codec == VIDEO_CODEC_H264 || codec == VIDEO_CODEC_H265; }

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

void CMediaProxy::onMetadata(const ClientLink& link, const uint8_t* data, size_t size)
{
    if (current(link) && size > 0) {
        deliver(data, size, MEDIA_KIND_META);
    }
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

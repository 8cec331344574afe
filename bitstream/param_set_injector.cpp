#include "bitstream/param_set_injector.h"

#include "base/codec_ids.h"
#include "bitstream/nal.h"

namespace {

constexpr uint8_t kH264Idr = 5;
constexpr uint8_t kH264Sps = 7;
constexpr uint8_t kH264Pps = 8;
// BLA, IDR, CRA and the reserved IRAP types.
constexpr uint8_t kH265FirstIrap = 16;
constexpr uint8_t kH265LastIrap = 23;
// VPS, SPS, PPS.
constexpr uint8_t kH265Vps = 32;
constexpr uint8_t kH265Pps = 34;

} // namespace

ParamSetInjector::ParamSetInjector(int codec, Rule rule)
    : h265_(codec == VIDEO_CODEC_H265)
    , rule_(rule)
{
}

uint8_t ParamSetInjector::unit_type(std::span<const uint8_t> unit) const
{
    const uint8_t* const end = unit.data() + unit.size();
    const auto type_at = [&](const uint8_t* p) {
        const int len = static_cast<int>(end - p);
        return h265_ ? avc_h265_nal_type(p, len) : avc_h264_nal_type(p, len);
    };
    const uint8_t first = type_at(unit.data());
    if (is_param_set(first) || is_slice(first) || unit.size() <= 3) {
        return first;
    }
    // Only the units ahead of the first slice are looked at: parameter sets
    // come before the slices they serve.
    for (const uint8_t* p = avc_find_startcode(unit.data() + 3, end); p < end; p = avc_find_startcode(p + 3, end)) {
        const uint8_t t = type_at(p);
        if (is_param_set(t) || is_slice(t)) {
            return t;
        }
    }
    return first;
}

bool ParamSetInjector::is_key(uint8_t t) const
{
    return h265_ ? (t >= kH265FirstIrap && t <= kH265LastIrap) : t == kH264Idr;
}

bool ParamSetInjector::is_param_set(uint8_t t) const
{
    return h265_ ? (t >= kH265Vps && t <= kH265Pps) : (t == kH264Sps || t == kH264Pps);
}

bool ParamSetInjector::is_slice(uint8_t t) const
{
    // H.265 VCL types are 0 to 31; H.264 coded slices 1 to 5.
    return h265_ ? t < kH265Vps : (t >= 1 && t <= kH264Idr);
}

bool ParamSetInjector::before_type(uint8_t nal_type)
{
    bool send = first_ || is_key(nal_type);
    if (rule_ == Rule::SkipCarriedAndRepeated) {
        send = send && !is_param_set(nal_type) && !is_key(last_type_);
    }
    first_ = false;
    last_type_ = nal_type;
    return send;
}

void ParamSetInjector::reset()
{
    first_ = true;
    last_type_ = kNoUnit;
}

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
    const int len = static_cast<int>(unit.size());
    return h265_ ? avc_h265_nal_type(unit.data(), len) : avc_h264_nal_type(unit.data(), len);
}

bool ParamSetInjector::is_key(uint8_t t) const
{
    return h265_ ? (t >= kH265FirstIrap && t <= kH265LastIrap) : t == kH264Idr;
}

bool ParamSetInjector::is_param_set(uint8_t t) const
{
    return h265_ ? (t >= kH265Vps && t <= kH265Pps) : (t == kH264Sps || t == kH264Pps);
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

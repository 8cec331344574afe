// H.265 sequence parameter set, read as far as the bit depths.

#include <climits>
#include <cstring>

#include "base/log.h"
#include "base/log_limit.h"
#include "bitstream/bit_reader.h"
#include "bitstream/nal.h"
#include "bitstream/video_size.h"

namespace {

// Bounds the input as well as the stack buffer: avc_nal_to_rbsp takes no output size and can write
// as many bytes as it is given.
constexpr int kMaxSpsBytes = 512;

// general_profile_space .. general_level_idc: 2+1+5 + 32 + 4 + 43+1 + 8 bits.
constexpr size_t kGeneralProfileTierLevelBits = 96;
// The general block without its level byte: 96 - 8 = 88 bits.
constexpr size_t kSubLayerProfileBits = 88;
constexpr size_t kSubLayerLevelBits = 8;
constexpr int kMaxSubLayersMinus1 = 6;

// Keeps large codes from turning negative: the reader's saturated 0xFFFFFFFF becomes INT_MAX, not
// -1.
int clamp_int(uint32_t v)
{
    return v > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(v);
}

// Needs max_sub_layers_minus1 in 0..6, since it indexes the two presence arrays; the caller checks
// this first.
void read_profile_tier_level(BitReader& br, int max_sub_layers_minus1, H265SpsInfo* info)
{
    br.skip(2); // general_profile_space
    br.skip(1); // general_tier_flag
    info->general_profile_idc = static_cast<int>(br.u(5));
    // 96 - 8 - 8 = 80 bits: the first 8 are already read and the last 8 are the level read next.
    br.skip(kGeneralProfileTierLevelBits - 8 - 8); // flags and constraint bits
    info->general_level_idc = static_cast<int>(br.u(8));

    bool profile_present[kMaxSubLayersMinus1] = {};
    bool level_present[kMaxSubLayersMinus1] = {};
    for (int i = 0; i < max_sub_layers_minus1; ++i) {
        profile_present[i] = br.flag();
        level_present[i] = br.flag();
    }
    if (max_sub_layers_minus1 > 0) {
        // Flag pairs are padded to eight: with 2 sub-layers, 2 pairs are read and 2 * 6 = 12 bits
        // skipped, 16 in all.
        br.skip(2 * static_cast<size_t>(8 - max_sub_layers_minus1)); // reserved_zero_2bits
    }
    // A second loop is needed because all the presence flags precede the first sub-layer's data.
    for (int i = 0; i < max_sub_layers_minus1; ++i) {
        if (profile_present[i]) {
            br.skip(kSubLayerProfileBits);
        }
        if (level_present[i]) {
            br.skip(kSubLayerLevelBits);
        }
    }
}

} // namespace

int h265_parser_parse(H265SpsInfo* info, const uint8_t* unit, int len)
{
    if (info == nullptr) {
        return -1;
    }
    std::memset(info, 0, sizeof(*info));
    if (unit == nullptr || len < 0 || len > kMaxSpsBytes) {
        return -1;
    }

    uint8_t rbsp[kMaxSpsBytes + 4];
    const int rbsp_len = avc_nal_to_rbsp(unit, len, rbsp);
    BitReader br(rbsp, static_cast<size_t>(rbsp_len));

    br.skip(4); // sps_video_parameter_set_id
    const int max_sub_layers_minus1 = static_cast<int>(br.u(3));
    if (max_sub_layers_minus1 > kMaxSubLayersMinus1) {
        LOG_LIMITED(LL_ERROR, "%s, sps_max_sub_layers_minus1[%d]>6!!!\r\n", "h265_parser_parse",
            max_sub_layers_minus1);
        return -1;
    }
    info->sps_max_sub_layers_minus1 = max_sub_layers_minus1;
    br.skip(1); // sps_temporal_id_nesting_flag
    read_profile_tier_level(br, max_sub_layers_minus1, info);

    info->sps_seq_parameter_set_id = clamp_int(br.ue());
    const uint32_t chroma_format_idc = br.ue();
    if (chroma_format_idc > 3) {
        LOG_LIMITED(LL_ERROR, "%s, chroma_format_idc[%d]!!!\r\n", "h265_parser_parse", clamp_int(chroma_format_idc));
        return -1;
    }
    info->chroma_format_idc = static_cast<int>(chroma_format_idc);
    if (chroma_format_idc == 3) {
        info->separate_colour_plane_flag = br.flag() ? 1 : 0;
    }

    const uint32_t width = br.ue();
    const uint32_t height = br.ue();
    // A size that does not fit an int is no size at all.
    if (width > static_cast<uint32_t>(INT_MAX) || height > static_cast<uint32_t>(INT_MAX)) {
        return -1;
    }
    info->pic_width_in_luma_samples = static_cast<int>(width);
    info->pic_height_in_luma_samples = static_cast<int>(height);

    info->conformance_window_flag = br.flag() ? 1 : 0;
    if (info->conformance_window_flag != 0) {
        info->conf_win_left_offset = clamp_int(br.ue());
        info->conf_win_right_offset = clamp_int(br.ue());
        info->conf_win_top_offset = clamp_int(br.ue());
        info->conf_win_bottom_offset = clamp_int(br.ue());
    }
    info->bit_depth_luma_minus8 = clamp_int(br.ue());
    info->bit_depth_chroma_minus8 = clamp_int(br.ue());
    return 0;
}

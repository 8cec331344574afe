// H.264 sequence parameter set, read as far as the frame cropping offsets.

#include <algorithm>
#include <climits>
#include <cstring>

#include "bitstream/bit_reader.h"
#include "bitstream/nal.h"
#include "bitstream/video_size.h"

namespace {

// Largest SPS worth reading: the fields up to the cropping offsets, with
// every scaling list at its longest coding, fit well inside. Anything past
// it reads as zero bits.
constexpr int kMaxSpsBytes = 2048;

// A conforming stream never has more than 255 entries; the cap keeps a
// corrupt count from spinning over billions of zero-bit reads.
constexpr uint32_t kMaxRefFramesInPocCycle = 255;

bool has_chroma_format_fields(uint32_t profile_idc)
{
    switch (profile_idc) {
    case 100: case 110: case 122: case 244: case 44: case 83:
    case 86: case 118: case 128: case 138: case 139: case 134: case 135:
        return true;
    default:
        return false;
    }
}

void skip_scaling_list(BitReader& br, int size)
{
    int64_t last_scale = 8;
    int64_t next_scale = 8;
    for (int j = 0; j < size; ++j) {
        if (next_scale != 0) {
            const int64_t delta = br.se();
            next_scale = ((last_scale + delta) % 256 + 256) % 256;
        }
        if (next_scale != 0) {
            last_scale = next_scale;
        }
    }
}

int clamp_int(uint64_t v)
{
    return v > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(v);
}

} // namespace

int h264_parser_parse(H264SpsInfo* info, const uint8_t* unit, int len)
{
    if (info == nullptr) {
        return -1;
    }
    std::memset(info, 0, sizeof(*info));
    if (unit == nullptr || len < 0) {
        return -1;
    }

    uint8_t rbsp[kMaxSpsBytes];
    const int rbsp_len = avc_remove_emulation_bytes(rbsp, kMaxSpsBytes, unit, len);
    BitReader br(rbsp, static_cast<size_t>(rbsp_len));

    const uint32_t profile_idc = br.u(8);
    br.skip(8); // constraint_set flags and reserved bits
    info->profile_idc = static_cast<int>(profile_idc);
    info->level_idc = static_cast<int>(br.u(8));
    info->seq_parameter_set_id = clamp_int(br.ue());

    uint32_t chroma_format_idc = 1; // inferred 4:2:0 when absent
    bool separate_colour_plane = false;
    if (has_chroma_format_fields(profile_idc)) {
        chroma_format_idc = br.ue();
        if (chroma_format_idc == 3) {
            separate_colour_plane = br.flag();
        }
        br.ue(); // bit_depth_luma_minus8
        br.ue(); // bit_depth_chroma_minus8
        br.skip(1); // qpprime_y_zero_transform_bypass_flag
        if (br.flag()) { // seq_scaling_matrix_present_flag
            const int lists = chroma_format_idc != 3 ? 8 : 12;
            for (int i = 0; i < lists; ++i) {
                if (br.flag()) {
                    skip_scaling_list(br, i < 6 ? 16 : 64);
                }
            }
        }
    }
    info->chroma_format_idc = clamp_int(chroma_format_idc);
    info->separate_colour_plane_flag = separate_colour_plane ? 1 : 0;

    br.ue(); // log2_max_frame_num_minus4
    const uint32_t poc_type = br.ue();
    if (poc_type == 0) {
        br.ue(); // log2_max_pic_order_cnt_lsb_minus4
    } else if (poc_type == 1) {
        br.skip(1); // delta_pic_order_always_zero_flag
        br.se(); // offset_for_non_ref_pic
        br.se(); // offset_for_top_to_bottom_field
        const uint32_t cycle = std::min(br.ue(), kMaxRefFramesInPocCycle);
        for (uint32_t i = 0; i < cycle && !br.overrun(); ++i) {
            br.se(); // offset_for_ref_frame
        }
    }
    br.ue(); // max_num_ref_frames
    br.skip(1); // gaps_in_frame_num_value_allowed_flag

    const uint64_t width_mbs = uint64_t { br.ue() } + 1;
    const uint64_t height_map_units = uint64_t { br.ue() } + 1;
    const bool frame_mbs_only = br.flag();
    if (!frame_mbs_only) {
        br.skip(1); // mb_adaptive_frame_field_flag
    }
    br.skip(1); // direct_8x8_inference_flag
    uint64_t crop_left = 0;
    uint64_t crop_right = 0;
    uint64_t crop_top = 0;
    uint64_t crop_bottom = 0;
    if (br.flag()) { // frame_cropping_flag
        crop_left = br.ue();
        crop_right = br.ue();
        crop_top = br.ue();
        crop_bottom = br.ue();
    }

    info->frame_mbs_only_flag = frame_mbs_only ? 1 : 0;
    info->pic_width_in_mbs = clamp_int(width_mbs);
    info->pic_height_in_map_units = clamp_int(height_map_units);
    info->frame_crop_left_offset = clamp_int(crop_left);
    info->frame_crop_right_offset = clamp_int(crop_right);
    info->frame_crop_top_offset = clamp_int(crop_top);
    info->frame_crop_bottom_offset = clamp_int(crop_bottom);

    // Crop units per the chroma sampling; a monochrome or separately coded
    // picture crops in luma samples.
    const int64_t field_factor = frame_mbs_only ? 1 : 2;
    const uint32_t chroma_array_type = separate_colour_plane ? 0 : chroma_format_idc;
    int64_t crop_unit_x = 1;
    int64_t crop_unit_y = field_factor;
    if (chroma_array_type != 0) {
        crop_unit_x = chroma_format_idc == 3 ? 1 : 2;
        crop_unit_y = (chroma_format_idc == 1 ? 2 : 1) * field_factor;
    }

    // Every term is below 2^36, so the arithmetic cannot overflow int64.
    const int64_t width = static_cast<int64_t>(width_mbs) * 16
        - crop_unit_x * static_cast<int64_t>(crop_left + crop_right);
    const int64_t height = field_factor * static_cast<int64_t>(height_map_units) * 16
        - crop_unit_y * static_cast<int64_t>(crop_top + crop_bottom);
    if (width <= 0 || height <= 0 || width > INT_MAX || height > INT_MAX) {
        return -1;
    }
    info->width = static_cast<int>(width);
    info->height = static_cast<int>(height);
    return 0;
}

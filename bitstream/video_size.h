#pragma once
// Picture size of an encoded video bitstream, read from its parameter sets
// or headers: H.264 and H.265 SPS, MPEG-4 Part 2 Video Object Layer header,
// JPEG frame header.

#include <cstdint>

// Codec selector of avc_parse_video_size (the system's video codec numbers).
enum AvcVideoCodec : int {
    AVC_CODEC_H264 = 1,
    AVC_CODEC_MPEG4 = 2,
    AVC_CODEC_MJPEG = 3,
    AVC_CODEC_H265 = 4,
};

// Writes *width and *height only when a size is found, so callers preset
// them. Buffers of 4 bytes or less are ignored. H.264 and H.265 data must be
// in start-code form. Returns 0 when a size was written, -1 otherwise.
int avc_parse_video_size(int codec, const uint8_t* data, uint32_t len, int* width, int* height);

// Fields of an H.265 sequence parameter set, up to the bit depths.
struct H265SpsInfo {
    int general_profile_idc;
    int general_level_idc;
    int separate_colour_plane_flag;
    int pic_width_in_luma_samples;
    int pic_height_in_luma_samples;
    int sps_max_sub_layers_minus1;
    int sps_seq_parameter_set_id;
    int chroma_format_idc;
    int conformance_window_flag;
    int conf_win_left_offset;
    int conf_win_right_offset;
    int conf_win_top_offset;
    int conf_win_bottom_offset;
    int bit_depth_luma_minus8;
    int bit_depth_chroma_minus8;
};

// Parses an H.265 SPS given without its 2-byte NAL header. Units longer than
// 512 bytes are refused. Zeroes *info first; 0 on success, -1 on failure.
int h265_parser_parse(H265SpsInfo* info, const uint8_t* unit, int len);

// Fields of an H.264 sequence parameter set that decide the picture size.
struct H264SpsInfo {
    int profile_idc;
    int level_idc;
    int seq_parameter_set_id;
    int chroma_format_idc;
    int separate_colour_plane_flag;
    int frame_mbs_only_flag;
    int pic_width_in_mbs;
    int pic_height_in_map_units;
    int frame_crop_left_offset;
    int frame_crop_right_offset;
    int frame_crop_top_offset;
    int frame_crop_bottom_offset;
    int width;  // cropped luma width
    int height; // cropped luma height
};

// Parses an H.264 SPS given without its 1-byte NAL header (emulation
// prevention still in place). Missing trailing fields count as 0. Zeroes
// *info first; 0 when the size is a positive int pair, -1 otherwise.
int h264_parser_parse(H264SpsInfo* info, const uint8_t* unit, int len);

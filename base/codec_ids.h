#pragma once
// The codec numbers every layer speaks: the configuration, the pusher
// agents, the RTSP client's stream description and the codec classes.

// Video codec numbers (0 none).
enum : int { VIDEO_CODEC_NONE = 0, VIDEO_CODEC_H264 = 1, VIDEO_CODEC_MP4 = 2, VIDEO_CODEC_JPEG = 3, VIDEO_CODEC_H265 = 4 };

// Audio codec numbers (0 none).
enum : int {
    AUDIO_CODEC_NONE = 0,
    AUDIO_CODEC_G711A = 1,
    AUDIO_CODEC_G711U = 2,
    AUDIO_CODEC_G726 = 3,
    AUDIO_CODEC_AAC = 4,
    AUDIO_CODEC_G722 = 5,
    AUDIO_CODEC_OPUS = 6,
};

// Bits per G.726 code word at a configured rate in kbit/s (8 kHz sampling):
// 16, 24, 32 and 40 give 2 to 5; 0 or less is the automatic 16 kbit/s.
constexpr int g726_code_bits(int bitrateKbit)
{
    constexpr int kAutomaticBits = 2;
    return bitrateKbit > 0 ? bitrateKbit / 8 : kAutomaticBits;
}

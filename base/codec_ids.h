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

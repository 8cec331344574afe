#pragma once
// The kinds of media an agent carries. The same numbers index the pusher's
// queues, the RTP output's per-medium records and the RTSP client's media
// table, and are what sources pass with each frame.

enum MediaKind : int {
    MEDIA_KIND_VIDEO = 0,
    MEDIA_KIND_AUDIO = 1,
    MEDIA_KIND_META = 2,
};

// Entries of the per-medium tables: the three kinds and a second audio
// entry that the RTSP client keeps for played streams.
constexpr int kMediaTableSize = 4;

#pragma once
// The receivers that turn one medium's RTP into what the owner's callbacks
// get, chosen by the codec the session description named.

#include "rtsp/rtsp_receiver.h"

#include <memory>

// Video by `video_codec` (1 H.264, 2 MPEG-4, 3 JPEG, 4 H.265; JPEG pictures
// without a size in their headers get `jpeg_width` x `jpeg_height`).
std::unique_ptr<RtspMediaReceiver> rtsp_make_video_receiver(int video_codec, int jpeg_width, int jpeg_height);
// Audio by `audio_codec` (4 AAC; any other: the payloads as they come).
std::unique_ptr<RtspMediaReceiver> rtsp_make_audio_receiver(int audio_codec);
// Metadata: whole payloads.
std::unique_ptr<RtspMediaReceiver> rtsp_make_metadata_receiver();

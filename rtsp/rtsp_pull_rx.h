#pragma once
// The receivers that turn one medium's RTP into what the owner's callbacks
// get, chosen by the codec the session description named.

#include "rtsp/rtsp_receiver.h"

#include <memory>

// Video by the depacketizer the codec table names for `video_codec`
// (VIDEO_CODEC_*; JPEG pictures without a size in their headers get
// `jpeg_width` x `jpeg_height`); null for a codec without one.
std::unique_ptr<RtspMediaReceiver> rtsp_make_video_receiver(int video_codec, int jpeg_width, int jpeg_height);
// Audio by the depacketizer the codec table names for `audio_codec`
// (AUDIO_CODEC_*): AAC access units, for any other the payloads as they come.
std::unique_ptr<RtspMediaReceiver> rtsp_make_audio_receiver(int audio_codec);
// Metadata: whole payloads.
std::unique_ptr<RtspMediaReceiver> rtsp_make_metadata_receiver();

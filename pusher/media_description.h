#pragma once
// What a source says about the media it delivers (which media, their codecs,
// sizes, rates, fmtp lines, how they are paced) and what the configuration
// asks of it. Sources fill and return these values; the source pipeline
// alone puts them into the agent.

#include "pusher/pusher_config.h"
#include "pusher/pusher_stats.h"

#include <string>

struct MediaDescription {
    PusherSourceKind kind = PusherSourceKind::Unknown;
    // The media that go out: the source's own video and audio, or silence
    // where audio is configured but the source has none.
    bool video = false;
    bool audio = false;
    bool silence = false;
    PusherVideo video_format {};
    PusherAudio audio_format {};
    // The rate the video send thread paces frames at when the source sets
    // the timing itself (a file plays at its own rate whatever the encoder
    // is told); 0: the video format's frame rate.
    double pace_framerate = 0;
    // The video send thread evens out the stamps of pictures that arrive in
    // bursts (a Motion-JPEG camera's).
    bool smooth_video_stamps = false;
    // The "a=fmtp:" lines (parameter sets, codec configuration) of the video
    // and audio delivered, for the payload types of their codecs; empty when
    // there is none. Known once the source is ready.
    std::string video_fmtp;
    std::string audio_fmtp;
};

// What a source is asked to deliver once opened: the configured media (a
// format field left at 0 is the source's to choose) narrowed to what the
// source has, and the pusher it is for.
struct MediaRequest {
    const char* src = "";
    // Null for an agent built without a configured pusher (tests).
    const PusherConfig* config = nullptr;
    // The status record of the pusher; null when there is none.
    PusherStats* stats = nullptr;
    MediaDescription media;
};

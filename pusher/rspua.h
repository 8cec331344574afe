#pragma once
// The pusher agent: one configured pusher while it runs.

#include "app/config.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>

// media_flags bits.
enum : uint16_t {
    RUA_HAS_VIDEO = 1u << 0,
    RUA_HAS_AUDIO = 1u << 1,
    RUA_HAS_METADATA = 1u << 2,
    RUA_SRTP = 1u << 3,
    RUA_SRC_FILE = 1u << 4,
    RUA_SRC_DEVICE = 1u << 5,
    RUA_DEV_SCREEN = 1u << 6,
    RUA_DEV_WINDOW = 1u << 7,
    RUA_SRC_RELAY = 1u << 8,
    RUA_GEN_AUDIO = 1u << 10,
};

struct RSPUA {
    // Each state flag is its own atomic: several threads test and change
    // them at once (a send thread, the RTSP receive thread, the task thread).
    std::atomic<bool> in_use { false };
    std::atomic<bool> running { false };
    std::atomic<bool> rtp_tcp { false };
    std::atomic<bool> connected { false };

    char src[256] {};
    PusherConfig* config = nullptr;
    PusherTransfer transfer {};

    // The source thread clears its handle as the last act of its teardown.
    std::atomic<pthread_t> source_thread { 0 };
    std::atomic<pthread_t> silence_thread { 0 };

    uint16_t media_flags = 0;
    uint8_t video_index = 0;
    uint8_t audio_index = 0;
    PusherVideo video {};
    PusherAudio audio {};
    char window_name[256] {};
    uint32_t audio_ts = 0;
};

#pragma once
// Generated audio: silence in the configured codec, for agents whose source
// has no audio of its own.

#include "pusher/pusher_config.h"

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <memory>
#include <thread>

// Samples one silence frame covers.
constexpr int kSilenceFrameSamples = 1024;

// Writes one silence frame of `codec` for `channels` into buf; returns its
// length (0 for a codec without one, or when buf is too small). `bitrate`
// (kbit/s, 0 automatic) sets the G.726 code word size.
size_t silence_frame(int codec, int channels, int bitrate, uint8_t* buf, size_t size);

class MediaLane;

// Feeds silence into an agent's audio lane, paced by the lane's send thread
// (the lane must block puts while full), until stopped or the agent stops.
class SilenceGenerator {
public:
    // Null when its thread cannot be started.
    // Silence of the configured `audio` while `running`.
    static std::unique_ptr<SilenceGenerator> start(const PusherAudio& audio, const std::atomic<bool>& running, MediaLane& lane);
    // Stops and joins the generator (the lane must still be draining, or
    // already refusing puts).
    ~SilenceGenerator();
    SilenceGenerator(const SilenceGenerator&) = delete;
    SilenceGenerator& operator=(const SilenceGenerator&) = delete;
    void stop();

private:
    SilenceGenerator(const PusherAudio& audio, const std::atomic<bool>& running, MediaLane& lane);
    void run();

    const PusherAudio audio_;
    const std::atomic<bool>& running_;
    MediaLane& lane_;
    std::atomic<bool> stop_ { false };
    std::thread thread_;
};

/*
 * Sorts relay event codes into failures, refusals and news of video or audio by comparing them
 * with fixed sets; a code in none gets false from every function.
 */
#include "relay/protocol_client.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int kFailureEvents[] = {
    RELAY_EVT_RTSP_CONNECT_FAILED,
    RELAY_EVT_RTSP_CONNECTED_CLOSED,
    RELAY_EVT_RTSP_NODATA,
    RELAY_EVT_MJPEG_CONNECT_FAILED,
    RELAY_EVT_MJPEG_CLOSED,
    RELAY_EVT_MJPEG_NODATA,
    RELAY_EVT_RTMP_CONNECT_FAILED,
    RELAY_EVT_RTMP_CLOSED,
    RELAY_EVT_SRT_CONNECT_FAILED,
    RELAY_EVT_SRT_CLOSED,
    RELAY_EVT_SRT_NODATA,
};

bool listed(std::span<const int> codes, int code) { return std::ranges::find(codes, code) != codes.end(); }

} // namespace

bool relay_event_is_failure(int code) { return listed(kFailureEvents, code); }

// These codes are not in kFailureEvents, so a caller that counts a refusal as a loss must ask both
// functions.
bool relay_event_is_refusal(int code)
{
    return code == RELAY_EVT_RTSP_AUTH_FAILED || code == RELAY_EVT_MJPEG_AUTH_FAILED;
}

bool relay_event_tells_video(int code)
{
    constexpr int kCodes[] = { RELAY_EVT_RTSP_PLAYING, RELAY_EVT_MJPEG_CONNECTED, RELAY_EVT_RTMP_VIDEO_INFO,
        RELAY_EVT_SRT_VIDEO_INFO };
    return listed(kCodes, code);
}

bool relay_event_tells_audio(int code)
{
    // RELAY_EVT_RTSP_PLAYING is in the video list too, so that one event answers true for both
    // media; RTMP and SRT have a code for each.
    constexpr int kCodes[] = { RELAY_EVT_RTSP_PLAYING, RELAY_EVT_RTMP_AUDIO_INFO, RELAY_EVT_SRT_AUDIO_INFO };
    return listed(kCodes, code);
}

#pragma once
// A relayed stream (RTSP, HTTP, RTMP, SRT URLs).

#include "pusher/media_source.h"

#include <memory>

std::unique_ptr<MediaSource> make_relay_source();

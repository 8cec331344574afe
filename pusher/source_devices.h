#pragma once
// Capture devices: a camera, a sound card, the screen or a window, alone or
// two joined by '+'.

#include "pusher/media_source.h"

#include <memory>

std::unique_ptr<MediaSource> make_device_source();

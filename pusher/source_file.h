#pragma once
// A media file played "loop_nums" times, at its own pace.

#include "pusher/media_source.h"

#include <memory>

std::unique_ptr<MediaSource> make_file_source();

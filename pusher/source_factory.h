#pragma once
// Which source a source text names, and what the kinds of source keep
// between agents.

#include "pusher/media_source.h"

#include <memory>

// The source a source text names: a relay URL, device words, or a file.
std::unique_ptr<MediaSource> make_media_source(const char* src);

// Lets go of what any kind of source keeps between agents (a relayed stream
// kept playing while its pusher is rebuilt); for when all pushers stop.
void release_kept_media_sources();

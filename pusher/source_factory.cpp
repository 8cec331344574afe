// Which source a source text names. A new kind of source is one file with
// its MediaSource and one line in the table below.

#include "pusher/media_source.h"

#include "pusher/source_classify.h"
#include "pusher/source_devices.h"
#include "pusher/source_file.h"
#include "relay/source_relay.h"

namespace {

struct SourceKind {
    bool (*names)(const char* src);
    std::unique_ptr<MediaSource> (*make)();
};

bool is_device(const char* src)
{
    SourceDevices dev;
    return parse_device_words(src, &dev);
}

bool anything(const char*) { return true; }

// First match wins; a file is whatever else the text names.
constexpr SourceKind kKinds[] = {
    { is_relay_url, make_relay_source },
    { is_device, make_device_source },
    { anything, make_file_source },
};

} // namespace

std::unique_ptr<MediaSource> make_media_source(const char* src)
{
    for (const SourceKind& kind : kKinds) {
        if (kind.names(src)) {
            return kind.make();
        }
    }
    return nullptr;
}

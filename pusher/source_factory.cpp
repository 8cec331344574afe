// Which source a source text names. A new kind of source is one file with
// its MediaSource and one line in the table below.

#include "pusher/source_factory.h"

#include "pusher/source_classify.h"
#include "pusher/source_devices.h"
#include "pusher/source_file.h"
#include "pusher/source_relay.h"

namespace {

struct SourceKind {
    bool (*names)(const char* src);
    std::unique_ptr<MediaSource> (*make)();
    // Lets go of what the kind keeps between agents; may be null.
    void (*release_kept)();
};

bool is_device(const char* src)
{
    SourceDevices dev;
    return parse_device_words(src, &dev);
}

bool anything(const char*) { return true; }

// First match wins; a file is whatever else the text names.
constexpr SourceKind kKinds[] = {
    { is_relay_url, make_relay_source, release_kept_relay_sources },
    { is_device, make_device_source, nullptr },
    { anything, make_file_source, nullptr },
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

void release_kept_media_sources()
{
    for (const SourceKind& kind : kKinds) {
        if (kind.release_kept) {
            kind.release_kept();
        }
    }
}

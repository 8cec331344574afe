// Opening an agent's source. Kept apart from the classification of source
// texts (source_classify), which the factory below it uses.

#include "pusher/source_open.h"

#include "pusher/source_factory.h"

bool rtsp_parse_src(RSPUA* rua, const PusherConfig* config)
{
    (void)config;
    // The builder may have made the source already; else the text names it.
    if (!rua->source) {
        rua->source = make_media_source(rua->src);
    }
    if (!rua->source || !rua->source->open(*rua)) {
        rua->source.reset();
        return false;
    }
    return true;
}

bool rtsp_media_init(RSPUA* rua)
{
    if (!rua->source || !rua->source->prepare(*rua)) {
        rua->source.reset();
        return false;
    }
    return true;
}

#include "pusher/source_relay.h"

#include "pusher/rspua.h"
#include "pusher/source_stand_in.h"

namespace {

// Relaying is not built yet: the source is recognised, and refused when it
// is prepared.
class RelaySource final : public StandInSource {
public:
    RelaySource()
        : StandInSource("relay sources are not supported by this build", "rtsp_media_proxy_thread")
    {
    }
    bool open(RSPUA& rua) override
    {
        rua.set_flag(RUA_SRC_RELAY | RUA_HAS_VIDEO | RUA_HAS_AUDIO);
        return true;
    }
};

} // namespace

std::unique_ptr<MediaSource> make_relay_source() { return std::make_unique<RelaySource>(); }

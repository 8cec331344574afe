/*
 * Holds the process-wide pusher settings and owns their linked list of configurations. It also
 * compares two configurations field by field, which tells whether their settings differ.
 */
#include "pusher/pusher_config.h"

#include <cstdlib>
#include <cstring>

PusherSettings& pusher_settings()
{
    // Zeroed and constructed once, on first use; every caller gets the same object.
    static PusherSettings settings {};
    return settings;
}

void free_pusher_list(PusherConfig* head)
{
    while (head) {
        // The link is read before its node is freed. Nodes must come from malloc or calloc, as
        // free() runs no destructor.
        PusherConfig* next = head->next;
        std::free(head);
        head = next;
    }
}

void free_pusher_configs()
{
    PusherSettings& s = pusher_settings();
    PusherConfig* cfg = s.pushers;
    // Detached first, so the settings never point at freed nodes and a repeated call frees
    // nothing.
    s.pushers = nullptr;
    free_pusher_list(cfg);
}

namespace {

bool same_transfer(const PusherTransfer& a, const PusherTransfer& b)
{
    return a.mode == b.mode && std::strcmp(a.rtspurl, b.rtspurl) == 0 && std::strcmp(a.user, b.user) == 0
        && std::strcmp(a.pass, b.pass) == 0 && std::strcmp(a.ip, b.ip) == 0 && a.vport == b.vport
        && a.aport == b.aport;
}

bool same_video(const PusherVideo& a, const PusherVideo& b)
{
    return a.codec == b.codec && a.width == b.width && a.height == b.height && a.framerate == b.framerate
        && a.bitrate == b.bitrate;
}

bool same_audio(const PusherAudio& a, const PusherAudio& b)
{
    return a.codec == b.codec && a.samplerate == b.samplerate && a.channels == b.channels && a.bitrate == b.bitrate;
}

} // namespace

bool pusher_config_same(const PusherConfig& a, const PusherConfig& b)
{
    // The next link is left out: position in the list does not matter.
    return std::strcmp(a.src, b.src) == 0 && same_transfer(a.transfer, b.transfer) && a.flags == b.flags
        && same_video(a.video, b.video) && same_audio(a.audio, b.audio) && a.src_transport == b.src_transport;
}

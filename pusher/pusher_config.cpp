/*
 * Holds the process-wide settings record and the helpers that check, label, compare and free
 * pusher records. The comparison decides which pushers survive a reload: on a match the old record
 * stays and the new one is freed. Nothing here takes a lock, so guarding the list is left to the
 * callers.
 */
#include "pusher/pusher_config.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

PusherSettings& pusher_settings()
{
    static PusherSettings settings {};
    return settings;
}

int pusher_limit(const PusherSettings& s)
{
    // An out-of-range value is not clamped: 300 gives 2, not 256.
    return s.max_pushers >= 1 && s.max_pushers <= kMaxPushers ? s.max_pushers : kDefaultMaxPushers;
}

bool pusher_name_ok(const char* text)
{
    if (!text || !*text) {
        return false;
    }
    size_t n = 0;
    for (const char* c = text; *c; ++c, ++n) {
        const unsigned char u = static_cast<unsigned char>(*c);
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-'
            || u == '_' || u == '.';
        // n counts the characters before this one, so a 65th arrives with n = 64 and is refused;
        // 64 and the terminator just fill PusherConfig.name.
        if (!ok || n >= static_cast<size_t>(kMaxPusherName)) {
            return false;
        }
    }
    return true;
}

PusherLabel pusher_label(const PusherConfig* config, int index)
{
    PusherLabel label {};
    if (config && config->name[0]) {
        std::snprintf(label.text, sizeof(label.text), "pusher \"%s\"", config->name);
    } else {
        std::snprintf(label.text, sizeof(label.text), "pusher %d", index + 1);
    }
    return label;
}

void free_pusher_list(PusherConfig* head)
{
    while (head) {
        PusherConfig* next = head->next;
        std::free(head);
        head = next;
    }
}

void free_pusher_configs()
{
    PusherSettings& s = pusher_settings();
    PusherConfig* cfg = s.pushers;
    // Unlinked before the frees, so the settings never point at freed records and a second call
    // finds an empty list.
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
    // A field added to the records must be compared here too, or a reload that changes only that
    // field keeps the old record.
    return std::strcmp(a.name, b.name) == 0 && std::strcmp(a.src, b.src) == 0 && same_transfer(a.transfer, b.transfer) && a.flags == b.flags
        && same_video(a.video, b.video) && same_audio(a.audio, b.audio) && a.src_transport == b.src_transport;
}

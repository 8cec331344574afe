#pragma once
// What a configuration element may hold: the elements the root, the status
// endpoint, a pusher and its parts know (anything else is noted as a likely
// typo) and the words of its source transport.

#include "app/config_notes.h"
#include "app/config_values.h"
#include "app/xml.h"
#include "base/log.h"
#include "pusher/pusher_config.h"

#include <strings.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string>

namespace config_file {

constexpr WordCode kSourceTransports[] = {
    { "TCP", SOURCE_TRANSPORT_TCP },
    { "UDP", SOURCE_TRANSPORT_UDP },
    { "MULTICAST", SOURCE_TRANSPORT_MULTICAST },
};

// ---------------------------------------------------------------------------
// Element names a pusher knows. Anything else inside it is a typo as a rule
// (<vidoe>, <bitrat>): the setting it was meant to be silently keeps its
// default, so it is named.

constexpr const char* kPusherElements[] = { "name", "src", "transfer", "video", "audio", "metadata", "srtp", "src_transport" };
constexpr const char* kTransferElements[] = { "mode", "rtspurl", "user", "pass", "ip", "vport", "aport" };
constexpr const char* kVideoElements[] = { "codec", "width", "height", "framerate", "bitrate" };
constexpr const char* kAudioElements[] = { "codec", "samplerate", "channels", "bitrate" };
// The root's own elements and those of the status endpoint.
constexpr const char* kRootElements[] = {
    "log_enable", "log_level", "loop_nums", "reconn_interval", "max_pushers", "pusher", "status" };
constexpr const char* kStatusElements[] = { "enable", "ip", "port" };

template <size_t N>
bool known_name(const char* const (&names)[N], const char* name)
{
    return std::any_of(std::begin(names), std::end(names), [name](const char* n) { return strcasecmp(n, name) == 0; });
}

// `owner` names the parent in the line: by default the group, or the pusher.
template <size_t N>
void warn_unknown_children(
    const Place& at, const XmlNode* parent, const char* const (&names)[N], const char* owner = nullptr)
{
    if (!parent) {
        return;
    }
    if (!owner) {
        owner = at.group ? at.group : "pusher";
    }
    for (const XmlNode* child = parent->first_child; child; child = child->next) {
        if (child->kind != XML_NODE_ELEMENT || !child->name || known_name(names, child->name)) {
            continue;
        }
        const std::string value = child->text && child->text_len > 0 ? shown(child->text) : std::string();
        note(LL_WARN,
            at.named(shown(child->name).c_str()) + (value.empty() ? std::string() : " \"" + value + "\"")
                + " is not an element of " + owner + ", ignored");
    }
}

} // namespace config_file

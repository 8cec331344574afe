// One pusher's record: its transfer, video and audio, the ports a plain
// destination needs, and the checks that refuse it or note a likely mistake
// (also one that shares its target with an earlier pusher).
#include "app/config_pusher.h"

#include "app/config_notes.h"
#include "app/config_schema.h"
#include "app/config_values.h"
#include "app/config_words.h"
#include "base/log.h"
#include "base/url.h"
#include "pusher/source_classify.h"
#include "rtp/codec_table.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace config_file {
namespace {

// A source that is no device word and no URL is opened as a file; one that
// is not there is most likely a typo in the path. The pusher still starts
// as usual (and keeps trying), the file may yet appear.
void warn_missing_file(const Place& at, const char* src)
{
    SourceDevices devices;
    if (std::strstr(src, "://") || is_relay_url(src) || parse_device_words(src, &devices)) {
        return;
    }
    struct stat st {};
    if (::stat(src, &st) != 0) {
        note(LL_WARN, at.named("src") + " \"" + shown(src) + "\" names no device, no URL and no existing file");
    }
}

bool read_transfer(int pusher, const XmlNode* transfer, PusherTransfer& t)
{
    const Place at { pusher, "transfer" };
    warn_unknown_children(at, transfer, kTransferElements);
    if (const char* mode = child_text(transfer, "mode")) {
        t.mode = rtsp_parse_mode(mode);
        if (t.mode < 0) {
            note_error(LL_WARN, at.named("mode") + " \"" + shown(mode) + "\" is not TCP, UDP or RTSP");
        }
    }
    if (!read_text(at, transfer, "rtspurl", t.rtspurl, sizeof(t.rtspurl))
        || !read_text(at, transfer, "user", t.user, sizeof(t.user))
        || !read_text(at, transfer, "pass", t.pass, sizeof(t.pass))
        || !read_text(at, transfer, "ip", t.ip, sizeof(t.ip))) {
        return false;
    }
    read_int(at, transfer, "vport", t.vport);
    read_int(at, transfer, "aport", t.aport);
    return true;
}

// A codec word outside the table leaves the medium without a codec, which
// is rarely what was meant.
void warn_unknown_codec(const Place& at, const char* word, int codec, MediaKind kind)
{
    if (word && codec == 0) {
        note_error(LL_WARN,
            at.named("codec") + " \"" + shown(word) + "\" is not a known codec (" + codec_word_list(kind) + ")");
    }
}

void read_video(int pusher, const XmlNode* video, PusherVideo& v)
{
    const Place at { pusher, "video" };
    warn_unknown_children(at, video, kVideoElements);
    const char* codec = child_text(video, "codec");
    v.codec = rtsp_parse_video_codec(codec);
    warn_unknown_codec(at, codec, v.codec, MEDIA_KIND_VIDEO);
    read_non_negative(at, video, "width", v.width);
    read_non_negative(at, video, "height", v.height);
    read_non_negative(at, video, "bitrate", v.bitrate);
    read_framerate(at, video, v.framerate);
}

void read_audio(int pusher, const XmlNode* audio, PusherAudio& a)
{
    const Place at { pusher, "audio" };
    warn_unknown_children(at, audio, kAudioElements);
    const char* codec = child_text(audio, "codec");
    a.codec = rtsp_parse_audio_codec(codec);
    warn_unknown_codec(at, codec, a.codec, MEDIA_KIND_AUDIO);
    read_non_negative(at, audio, "samplerate", a.samplerate);
    read_non_negative(at, audio, "bitrate", a.bitrate);
    read_non_negative(at, audio, "channels", a.channels);
    if (a.channels > 2) {
        a.channels = 2;
    }
}

// A plain RTP destination sends each configured medium to its own port; a
// number outside the port range would wrap into some unrelated port.
bool port_ok(int pusher, const XmlNode* transfer, const char* name, int port)
{
    if (port >= 1 && port <= 65535) {
        return true;
    }
    const Place at { pusher, "transfer" };
    const char* text = child_text(transfer, name);
    refuse(at,
        text ? text_printf("%s \"%s\" is not a port (1-65535)", at.path(name).c_str(), shown(text).c_str())
             : at.path(name) + " is missing");
    return false;
}

// A port that is given but not needed (an RTSP target, a medium that is not
// configured) is not used; one outside the range still says the file is not
// what its writer thinks.
void warn_bad_port(int pusher, const XmlNode* transfer, const char* name, int port)
{
    const char* text = child_text(transfer, name);
    if (text && (port < 1 || port > 65535)) {
        const Place at { pusher, "transfer" };
        note(LL_WARN, at.named(name) + " \"" + shown(text) + "\" is not a port (1-65535)");
    }
}

bool ports_ok(int pusher, const XmlNode* transfer, const PusherConfig& cfg)
{
    const int mode = cfg.transfer.mode;
    const bool plain = mode == TRANSFER_TCP || mode == TRANSFER_UDP;
    // Metadata never goes to a plain destination, so it needs no port.
    const bool need_v = plain && (cfg.flags & PUSHER_FLAG_VIDEO);
    const bool need_a = plain && (cfg.flags & PUSHER_FLAG_AUDIO);
    if ((need_v && !port_ok(pusher, transfer, "vport", cfg.transfer.vport))
        || (need_a && !port_ok(pusher, transfer, "aport", cfg.transfer.aport))) {
        return false;
    }
    if (!need_v) {
        warn_bad_port(pusher, transfer, "vport", cfg.transfer.vport);
    }
    if (!need_a) {
        warn_bad_port(pusher, transfer, "aport", cfg.transfer.aport);
    }
    return true;
}

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using PusherRecord = std::unique_ptr<PusherConfig, FreeDeleter>;

// The pusher's name, when it has one. Only the characters that are safe as
// they are wherever the name is shown (a metrics label, a log line, a page):
// any other name refuses the pusher rather than being changed into one the
// operator did not write.
bool read_name(const Place& at, const XmlNode* element, PusherConfig& cfg)
{
    const XmlNode* node = child_with_text(element, "name");
    if (!node) {
        return true;
    }
    const std::string text(node->text, static_cast<size_t>(node->text_len));
    if (text.size() > static_cast<size_t>(kMaxPusherName) || text.find('\0') != std::string::npos
        || !pusher_name_ok(text.c_str())) {
        note_error(LL_WARN,
            at.named("name") + " \"" + shown(text.c_str()) + "\" is not 1-" + std::to_string(kMaxPusherName)
                + " letters, digits, '-', '_' or '.', the pusher is refused");
        return false;
    }
    std::memcpy(cfg.name, text.data(), text.size());
    cfg.name[text.size()] = '\0';
    return true;
}

// How a refusal names a pusher the operator may have to find in the file:
// its place, and its name or else its source (without credentials).
std::string described(int position, const PusherConfig& cfg)
{
    if (cfg.name[0]) {
        return "pusher " + std::to_string(position) + " (\"" + std::string(cfg.name) + "\")";
    }
    char safe[sizeof(cfg.src)];
    url_strip_userinfo(cfg.src, safe, sizeof(safe));
    return "pusher " + std::to_string(position) + " (src \"" + shown(safe) + "\")";
}

// The place of the stored pusher named `name`, or 0.
int place_of_name(const PusherConfig* head, const char* name, const int* places)
{
    for (int i = 0; head; head = head->next, ++i) {
        if (std::strcmp(head->name, name) == 0) {
            return places[i];
        }
    }
    return 0;
}

// A new record for one "pusher" element (the `pusher`-th of the run), or null
// when it has no source, is refused or cannot be allocated.
PusherConfig* build_pusher(const XmlNode* element, int pusher)
{
    const Place at { pusher, nullptr };
    // Named even when the pusher is skipped: <scr> for <src> is just what
    // leaves a pusher without a source.
    warn_unknown_children(at, element, kPusherElements);
    if (!child_text(element, "src")) {
        note_error(LL_WARN, "pusher " + std::to_string(pusher) + ": src is missing, the pusher is skipped");
        return nullptr;
    }
    PusherRecord cfg(static_cast<PusherConfig*>(std::calloc(1, sizeof(PusherConfig))));
    if (!cfg) {
        return nullptr;
    }
    if (!read_text(at, element, "src", cfg->src, sizeof(cfg->src))) {
        return nullptr;
    }
    if (!read_name(at, element, *cfg)) {
        return nullptr;
    }
    const XmlNode* transfer = xml_node_get(element, "transfer");
    if (transfer && !read_transfer(pusher, transfer, cfg->transfer)) {
        return nullptr;
    }
    if (const XmlNode* video = xml_node_get(element, "video")) {
        cfg->flags |= PUSHER_FLAG_VIDEO;
        read_video(pusher, video, cfg->video);
    }
    if (const XmlNode* audio = xml_node_get(element, "audio")) {
        cfg->flags |= PUSHER_FLAG_AUDIO;
        read_audio(pusher, audio, cfg->audio);
    }
    if (const char* word = child_text(element, "src_transport")) {
        const int transport = lookup_word(kSourceTransports, word, -1);
        if (transport < 0) {
            note(LL_WARN, at.named("src_transport") + " \"" + shown(word) + "\" is not TCP, UDP or MULTICAST, TCP is used");
        }
        cfg->src_transport = transport < 0 ? SOURCE_TRANSPORT_TCP : transport;
    }
    if (low_bit(at, element, "metadata")) {
        cfg->flags |= PUSHER_FLAG_METADATA;
    }
    if (low_bit(at, element, "srtp")) {
        cfg->flags |= PUSHER_FLAG_SRTP;
        // Only an RTSP session negotiates keys: a plain destination would
        // get the media unencrypted although encryption was asked for.
        if (cfg->transfer.mode == TRANSFER_TCP || cfg->transfer.mode == TRANSFER_UDP) {
            note_error(LL_WARN,
                at.named("srtp") + " is set but transfer/mode is "
                    + (cfg->transfer.mode == TRANSFER_TCP ? "TCP" : "UDP")
                    + ", which carries no SRTP: the media go unencrypted");
        }
    }
    if (!ports_ok(pusher, transfer, *cfg)) {
        return nullptr;
    }
    warn_missing_file(at, cfg->src);
    return cfg.release();
}

bool is_pusher(const XmlNode* node) { return node->name && strcasecmp(node->name, "pusher") == 0; }

// A URL as the messages show it: without the user and password it may hold.
std::string shown_url(const char* url)
{
    std::string v = shown(url);
    const size_t scheme = v.find("://");
    if (scheme == std::string::npos) {
        return v;
    }
    const size_t host = scheme + 3;
    const size_t at = v.find('@', host);
    if (at != std::string::npos && at < v.find('/', host)) {
        v.replace(host, at - host, "***");
    }
    return v;
}

// Whether two pushers send to one place: the same RTSP URL, or a plain
// destination's address and port used by both (any medium of either).
// Streams sharing a target corrupt each other, or the server takes one.
std::string shared_target(const PusherConfig& a, const PusherConfig& b)
{
    const int mode = a.transfer.mode;
    if (mode != b.transfer.mode) {
        return {};
    }
    if (mode == TRANSFER_RTSP) {
        if (a.transfer.rtspurl[0] && std::strcmp(a.transfer.rtspurl, b.transfer.rtspurl) == 0) {
            return "transfer/rtspurl \"" + shown_url(a.transfer.rtspurl) + "\"";
        }
        return {};
    }
    if ((mode != TRANSFER_TCP && mode != TRANSFER_UDP) || std::strcmp(a.transfer.ip, b.transfer.ip) != 0) {
        return {};
    }
    const auto ports = [](const PusherConfig& p) {
        return std::pair { (p.flags & PUSHER_FLAG_VIDEO) ? p.transfer.vport : -1,
            (p.flags & PUSHER_FLAG_AUDIO) ? p.transfer.aport : -1 };
    };
    const auto [av, aa] = ports(a);
    const auto [bv, ba] = ports(b);
    for (const int port : { av, aa }) {
        if (port > 0 && (port == bv || port == ba)) {
            return text_printf("transfer/ip:port \"%s:%d\"", shown(a.transfer.ip).c_str(), port);
        }
    }
    return {};
}

// One line for a pusher whose target an earlier one already has.
void note_shared_target(const PusherConfig* stored, const std::vector<int>& positions, const PusherConfig& cfg,
    int position)
{
    size_t i = 0;
    for (const PusherConfig* p = stored; p && i < positions.size(); p = p->next, ++i) {
        const std::string target = shared_target(cfg, *p);
        if (!target.empty()) {
            note_error(LL_WARN,
                text_printf("pusher %d: %s is also the target of pusher %d", position, target.c_str(), positions[i]));
            return;
        }
    }
}

} // namespace

void read_max_pushers(const XmlNode* root, PusherSettings& s)
{
    const Place at { 0, nullptr };
    const auto v = read_long(at, root, "max_pushers");
    if (!v) {
        return;
    }
    if (*v < 1 || *v > kMaxPushers) {
        const char* text = child_text(root, "max_pushers");
        note(LL_WARN,
            text_printf("max_pushers \"%s\" is not within 1-%d, %d is used", shown(text).c_str(), kMaxPushers,
                kDefaultMaxPushers));
        return;
    }
    s.max_pushers = static_cast<int>(*v);
}

void read_pushers(const XmlNode* root, PusherSettings& s)
{
    PusherConfig** tail = &s.pushers;
    int stored = 0;
    // The file places of the stored pushers, for the lines about a later
    // one with the same name.
    int places[kMaxPushers] = {};
    while (*tail) {
        tail = &(*tail)->next;
        ++stored;
    }
    const int limit = pusher_limit(s);
    const PusherConfig* first_new = nullptr;
    std::vector<int> positions; // of the pushers this read stored, in order
    int position = 0;
    for (const XmlNode* node = xml_node_get(root, "pusher"); node && is_pusher(node); node = node->next) {
        ++position;
        PusherConfig* cfg = build_pusher(node, position);
        if (!cfg) {
            continue;
        }
        PusherRecord record(cfg);
        if (cfg->name[0]) {
            if (const int first = place_of_name(s.pushers, cfg->name, places)) {
                note_error(LL_WARN,
                    text_printf("pusher %d: name \"%s\" is already that of pusher %d, pusher %d is refused", position,
                        cfg->name, first, position));
                continue;
            }
        }
        // Never dropped without a word: each one over the limit is named.
        if (stored >= limit) {
            note_error(LL_WARN,
                described(position, *cfg) + " is over max_pushers " + std::to_string(limit) + ", refused");
            continue;
        }
        note_shared_target(first_new, positions, *cfg, position);
        positions.push_back(position);
        places[stored] = position;
        *tail = record.release();
        if (!first_new) {
            first_new = cfg;
        }
        tail = &cfg->next;
        ++stored;
    }
}

} // namespace config_file

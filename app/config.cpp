#include "app/config.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "app/xml.h"
#include "base/log.h"

namespace {

// A configuration file is a few KB; anything this large is not one, and
// refusing it keeps the allocation and the int-sized parse length safe.
constexpr long kMaxConfigBytes = 1024 * 1024;

struct XmlTreeDeleter {
    void operator()(XmlNode* node) const { xml_node_del(node); }
};
using XmlTree = std::unique_ptr<XmlNode, XmlTreeDeleter>;

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

struct WordCode {
    const char* word;
    int code;
};

constexpr WordCode kModes[] = { { "TCP", TRANSFER_TCP }, { "UDP", TRANSFER_UDP }, { "RTSP", TRANSFER_RTSP } };

constexpr WordCode kVideoCodecs[] = {
    { "H264", VIDEO_CODEC_H264 },
    { "MP4", VIDEO_CODEC_MP4 },
    { "JPEG", VIDEO_CODEC_JPEG },
    { "H265", VIDEO_CODEC_H265 },
};

constexpr WordCode kAudioCodecs[] = {
    { "G711", AUDIO_CODEC_G711A },
    { "G711A", AUDIO_CODEC_G711A },
    { "G711U", AUDIO_CODEC_G711U },
    { "G726", AUDIO_CODEC_G726 },
    { "AAC", AUDIO_CODEC_AAC },
    { "G722", AUDIO_CODEC_G722 },
    { "OPUS", AUDIO_CODEC_OPUS },
};

template <size_t N>
int lookup_word(const WordCode (&table)[N], const char* text, int unknown)
{
    for (const WordCode& entry : table) {
        if (strcasecmp(entry.word, text) == 0) {
            return entry.code;
        }
    }
    return unknown;
}

// The first child named `name` that has text, or null when it is missing or
// has no text. A text starting with a zero byte is empty as far as every
// consumer of the record is concerned, so it counts as no text.
const XmlNode* child_with_text(const XmlNode* parent, const char* name)
{
    const XmlNode* node = xml_node_get(parent, name);
    if (!node || !node->text || node->text_len <= 0 || node->text[0] == '\0') {
        return nullptr;
    }
    return node;
}

const char* child_text(const XmlNode* parent, const char* name)
{
    const XmlNode* node = child_with_text(parent, name);
    return node ? node->text : nullptr;
}

long to_long(const char* text) { return std::strtol(text, nullptr, 10); }

// Saturates instead of wrapping, so a huge positive number can never come
// out negative (and slip past the clamps below).
int to_int(const char* text)
{
    const long v = to_long(text);
    if (v > INT_MAX) {
        return INT_MAX;
    }
    if (v < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(v);
}

void read_int(const XmlNode* parent, const char* name, int& out)
{
    if (const char* text = child_text(parent, name)) {
        out = to_int(text);
    }
}

void read_non_negative(const XmlNode* parent, const char* name, int& out)
{
    if (const char* text = child_text(parent, name)) {
        const int v = to_int(text);
        out = v < 0 ? 0 : v;
    }
}

void read_text(const XmlNode* parent, const char* name, char* out, size_t size)
{
    const XmlNode* node = child_with_text(parent, name);
    if (!node) {
        return;
    }
    const size_t len = strnlen(node->text, std::min(static_cast<size_t>(node->text_len), size - 1));
    std::memcpy(out, node->text, len);
    out[len] = '\0';
}

void read_transfer(const XmlNode* transfer, PusherTransfer& t)
{
    if (const char* mode = child_text(transfer, "mode")) {
        t.mode = rtsp_parse_mode(mode);
    }
    read_text(transfer, "rtspurl", t.rtspurl, sizeof(t.rtspurl));
    read_text(transfer, "user", t.user, sizeof(t.user));
    read_text(transfer, "pass", t.pass, sizeof(t.pass));
    read_text(transfer, "ip", t.ip, sizeof(t.ip));
    read_int(transfer, "vport", t.vport);
    read_int(transfer, "aport", t.aport);
}

void read_video(const XmlNode* video, PusherVideo& v)
{
    v.codec = rtsp_parse_video_codec(child_text(video, "codec"));
    read_non_negative(video, "width", v.width);
    read_non_negative(video, "height", v.height);
    read_non_negative(video, "bitrate", v.bitrate);
    if (const char* text = child_text(video, "framerate")) {
        const double fps = std::strtod(text, nullptr);
        // "nan" and "inf" parse too; neither is a usable frame rate.
        v.framerate = std::isfinite(fps) && fps > 0 ? fps : 0.0;
    }
}

void read_audio(const XmlNode* audio, PusherAudio& a)
{
    a.codec = rtsp_parse_audio_codec(child_text(audio, "codec"));
    read_non_negative(audio, "samplerate", a.samplerate);
    read_non_negative(audio, "bitrate", a.bitrate);
    read_non_negative(audio, "channels", a.channels);
    if (a.channels > 2) {
        a.channels = 2;
    }
}

bool low_bit(const XmlNode* parent, const char* name)
{
    const char* text = child_text(parent, name);
    return text && (to_long(text) & 1) != 0;
}

// A new record for one "pusher" element, or null when it has no source or
// cannot be allocated.
PusherConfig* build_pusher(const XmlNode* element)
{
    if (!child_text(element, "src")) {
        return nullptr;
    }
    auto* cfg = static_cast<PusherConfig*>(std::calloc(1, sizeof(PusherConfig)));
    if (!cfg) {
        return nullptr;
    }
    read_text(element, "src", cfg->src, sizeof(cfg->src));
    if (const XmlNode* transfer = xml_node_get(element, "transfer")) {
        read_transfer(transfer, cfg->transfer);
    }
    if (const XmlNode* video = xml_node_get(element, "video")) {
        cfg->flags |= PUSHER_FLAG_VIDEO;
        read_video(video, cfg->video);
    }
    if (const XmlNode* audio = xml_node_get(element, "audio")) {
        cfg->flags |= PUSHER_FLAG_AUDIO;
        read_audio(audio, cfg->audio);
    }
    if (low_bit(element, "metadata")) {
        cfg->flags |= PUSHER_FLAG_METADATA;
    }
    if (low_bit(element, "srtp")) {
        cfg->flags |= PUSHER_FLAG_SRTP;
    }
    return cfg;
}

bool is_pusher(const XmlNode* node) { return node->name && strcasecmp(node->name, "pusher") == 0; }

void read_pushers(const XmlNode* root, PusherSettings& s)
{
    PusherConfig** tail = &s.pushers;
    int stored = 0;
    while (*tail) {
        tail = &(*tail)->next;
        ++stored;
    }
    for (const XmlNode* node = xml_node_get(root, "pusher"); node && is_pusher(node) && stored < kMaxPushers;
         node = node->next) {
        PusherConfig* cfg = build_pusher(node);
        if (!cfg) {
            continue;
        }
        *tail = cfg;
        tail = &cfg->next;
        ++stored;
    }
}

} // namespace

PusherSettings& rtsp_settings()
{
    static PusherSettings settings {};
    return settings;
}

void rtsp_free_pushers()
{
    PusherSettings& s = rtsp_settings();
    PusherConfig* cfg = s.pushers;
    s.pushers = nullptr;
    while (cfg) {
        PusherConfig* next = cfg->next;
        std::free(cfg);
        cfg = next;
    }
}

void rtsp_config_reset()
{
    rtsp_free_pushers();
    rtsp_settings() = PusherSettings {};
}

int rtsp_parse_mode(const char* text)
{
    if (!text) {
        return TRANSFER_TCP;
    }
    return lookup_word(kModes, text, -1);
}

int rtsp_parse_video_codec(const char* text)
{
    return text ? lookup_word(kVideoCodecs, text, VIDEO_CODEC_NONE) : VIDEO_CODEC_NONE;
}

int rtsp_parse_audio_codec(const char* text)
{
    return text ? lookup_word(kAudioCodecs, text, AUDIO_CODEC_NONE) : AUDIO_CODEC_NONE;
}

bool rtsp_parse_config(char* text, int len)
{
    if (!text || len < 0) {
        return false;
    }
    const XmlTree root(xxx_hxml_parse(text, len));
    if (!root) {
        return false;
    }
    PusherSettings& s = rtsp_settings();
    if (const char* v = child_text(root.get(), "log_enable")) {
        s.log_enable = static_cast<uint8_t>(to_long(v) & 0xFF);
    }
    read_int(root.get(), "log_level", s.log_level);
    read_int(root.get(), "loop_nums", s.loop_nums);
    read_int(root.get(), "reconn_interval", s.reconn_interval);
    read_pushers(root.get(), s);
    return true;
}

bool rtsp_read_config(const char* path)
{
    if (!path || !*path) {
        path = kDefaultConfigFile;
    }
    const File file(std::fopen(path, "rb"));
    if (!file) {
        return false;
    }
    if (std::fseek(file.get(), 0, SEEK_END) != 0) {
        return false;
    }
    const long len = std::ftell(file.get());
    if (len <= 0) {
        return false;
    }
    if (len > kMaxConfigBytes) {
        log_print(LL_ERROR, "%s, file %s too large, len=%ld\r\n", "rtsp_read_config", path, len);
        return false;
    }
    std::rewind(file.get());

    std::vector<char> text;
    try {
        text.resize(static_cast<size_t>(len) + 1);
    } catch (const std::bad_alloc&) {
        return false;
    }
    const size_t rlen = std::fread(text.data(), 1, static_cast<size_t>(len), file.get());
    if (rlen < 1) {
        log_print(LL_ERROR, "%s, rlen = %d, len=%d\r\n", "rtsp_read_config", static_cast<int>(rlen),
            static_cast<int>(len));
        return false;
    }
    text[rlen] = '\0';
    return rtsp_parse_config(text.data(), static_cast<int>(rlen));
}

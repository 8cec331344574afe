#include "pusher/source_classify.h"

#include "base/log.h"
#include "base/url.h"
#include "media/file_demux.h"
#include "pusher/pusher_config.h"
#include "pusher/source_file.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kRelayPrefixes[] = { "rtsp://", "http://", "https://", "rtmp://", "rtmpt://", "rtmps://",
    "rtmpe://", "rtmpfp://", "rtmpte://", "rtmpts://", "srt://" };

bool starts_with_nocase(const char* text, const char* word, const char** rest)
{
    const size_t n = std::strlen(word);
    if (strncasecmp(text, word, n) != 0) {
        return false;
    }
    *rest = text + n;
    return true;
}

// A device NAME: percent-decoded, then stripped of quote characters, so
// that a name written in quotes, plain or percent-encoded, names the device.
void device_name(const char* raw, size_t len, char* out, size_t size)
{
    char decoded[256];
    url_decode(decoded, raw, len < sizeof(decoded) ? len : sizeof(decoded) - 1);
    size_t n = 0;
    for (const char* p = decoded; *p && n + 1 < size; ++p) {
        if (*p != '\'' && *p != '"') {
            out[n++] = *p;
        }
    }
    if (size > 0) {
        out[n] = '\0';
    }
}

long device_number(const char* suffix) { return std::strtol(suffix, nullptr, 10); }

// Classifies one word; false when it is not a device word.
bool parse_device_word(const char* word, size_t len, SourceDevices* out)
{
    char buf[256];
    if (len >= sizeof(buf)) {
        len = sizeof(buf) - 1;
    }
    std::memcpy(buf, word, len);
    buf[len] = '\0';

    const char* rest = nullptr;
    if (starts_with_nocase(buf, "videodevice", &rest)) {
        out->camera = true;
        if (*rest == '=') {
            device_name(rest + 1, std::strlen(rest + 1), out->camera_name, sizeof(out->camera_name));
        } else {
            out->video_index = static_cast<int>(device_number(rest));
        }
        return true;
    }
    if (starts_with_nocase(buf, "audiodevice", &rest)) {
        out->audio = true;
        if (*rest == '=') {
            device_name(rest + 1, std::strlen(rest + 1), out->audio_name, sizeof(out->audio_name));
        } else {
            out->audio_index = static_cast<int>(device_number(rest));
        }
        return true;
    }
    if (starts_with_nocase(buf, "screenlive", &rest)) {
        out->screen = true;
        if (!out->camera) {
            out->video_index = static_cast<int>(device_number(rest));
        }
        return true;
    }
    if (starts_with_nocase(buf, "window=", &rest) && *rest != '\0') {
        out->window = true;
        device_name(rest, std::strlen(rest), out->window_name, sizeof(out->window_name));
        return true;
    }
    return false;
}

} // namespace

bool rtsp_is_relay_url(const char* src)
{
    for (const char* prefix : kRelayPrefixes) {
        if (std::strncmp(src, prefix, std::strlen(prefix)) == 0) {
            return true;
        }
    }
    return false;
}

bool rtsp_parse_device_words(const char* src, SourceDevices* out)
{
    *out = SourceDevices {};
    const char* plus = std::strchr(src, '+');
    if (plus) {
        return parse_device_word(src, static_cast<size_t>(plus - src), out)
            && parse_device_word(plus + 1, std::strlen(plus + 1), out);
    }
    return parse_device_word(src, std::strlen(src), out);
}

bool rtsp_parse_src(RSPUA* rua, const PusherConfig* config)
{
    if (rtsp_is_relay_url(rua->src)) {
        rua->set_flag(RUA_SRC_RELAY | RUA_HAS_VIDEO | RUA_HAS_AUDIO);
        return true;
    }

    SourceDevices dev;
    if (rtsp_parse_device_words(rua->src, &dev)) {
        if (dev.camera) {
            rua->set_flag(RUA_HAS_VIDEO);
            rua->video_index = static_cast<uint8_t>(dev.video_index);
        } else if (dev.screen) {
            rua->set_flag(RUA_HAS_VIDEO | RUA_DEV_SCREEN);
            rua->video_index = static_cast<uint8_t>(dev.video_index);
        } else if (dev.window) {
            rua->set_flag(RUA_HAS_VIDEO | RUA_DEV_WINDOW);
            std::snprintf(rua->window_name, sizeof(rua->window_name), "%s", dev.window_name);
        }
        if (dev.audio) {
            rua->set_flag(RUA_HAS_AUDIO);
            rua->audio_index = static_cast<uint8_t>(dev.audio_index);
        }
        rua->set_flag(RUA_SRC_DEVICE);
        return true;
    }

    (void)config;
    auto* demux = new CFileDemux(rua->src, static_cast<unsigned>(rtsp_settings().loop_nums));
    const bool video = demux->hasVideo();
    const bool audio = demux->hasAudio();
    if (!video && !audio) {
        delete demux;
        char safe[256];
        url_strip_userinfo(rua->src, safe, sizeof(safe));
        console_print("%s open failed!!!\r\n", safe);
        log_print(LL_ERROR, "%s, %s open failed\r\n", "rtsp_parse_file_url", safe);
        return false;
    }
    rua->demux = demux;
    rua->set_flag(RUA_SRC_FILE);
    if (video) {
        rua->set_flag(RUA_HAS_VIDEO);
    }
    if (audio) {
        rua->set_flag(RUA_HAS_AUDIO);
    }
    return true;
}

bool rtsp_media_init(RSPUA* rua)
{
    if (rua->has(RUA_SRC_FILE)) {
        return rtsp_media_file_init(rua);
    }
    if (rua->has(RUA_SRC_RELAY)) {
        log_print(LL_ERROR, "%s, relay sources are not supported by this build\r\n", "rtsp_media_init");
        return false;
    }
    if (rua->has(RUA_SRC_DEVICE)) {
        log_print(LL_ERROR, "%s, capture devices are not supported by this build\r\n", "rtsp_media_init");
        return false;
    }
    return false;
}

#include "pusher/source_classify.h"

#include "base/log.h"
#include "base/url.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kRelayPrefixes[] = { "rtsp://", "http://", "https://", "ws://", "wss://", "rtmp://", "rtmpt://",
    "rtmps://", "rtmpe://", "rtmpfp://", "rtmpte://", "rtmpts://", "srt://" };

// `rest` is written only on a match and points into `text` just past the word, where the number or
// '=' follows.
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
    // Decoding comes first because encoded quotes only show up afterwards: %22Cam%201%22 becomes
    // "Cam 1" in quotes, then Cam 1 without them.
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

// Text without leading digits gives 0, so plain "videodevice" means index 0 and "videodevice2"
// index 2.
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
        // Camera and screen share video_index, and the camera's number wins in either order:
        // "videodevice1+screenlive2" skips the 2 here, while "screenlive2+videodevice1" overwrites
        // it with 1.
        if (!out->camera) {
            out->video_index = static_cast<int>(device_number(rest));
        }
        return true;
    }
    // A window needs a name; "window=" alone is not a device word.
    if (starts_with_nocase(buf, "window=", &rest) && *rest != '\0') {
        out->window = true;
        device_name(rest, std::strlen(rest), out->window_name, sizeof(out->window_name));
        return true;
    }
    return false;
}

} // namespace

bool is_relay_url(const char* src)
{
    for (const char* prefix : kRelayPrefixes) {
        if (std::strncmp(src, prefix, std::strlen(prefix)) == 0) {
            return true;
        }
    }
    return false;
}

bool parse_device_words(const char* src, SourceDevices* out)
{
    *out = SourceDevices {};
    const char* plus = std::strchr(src, '+');
    // Both halves must be device words: "videodevice+audiodevice1" gives camera 0 and audio 1,
    // while "a+b.mp4" fails on its first half. When only the second half fails, `out` still holds
    // what the first one set, so use it only after true.
    if (plus) {
        return parse_device_word(src, static_cast<size_t>(plus - src), out)
            && parse_device_word(plus + 1, std::strlen(plus + 1), out);
    }
    return parse_device_word(src, std::strlen(src), out);
}

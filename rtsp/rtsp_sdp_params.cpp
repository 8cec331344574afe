// Codec parameters read out of the SDP lines stored per media entry (pull).

#include "rtsp/rtsp_request.h"

#include "rtsp/rtsp_session.h"
#include "util/text_words.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// The size test comes first so that strncasecmp never reads beyond `text`.
bool starts_with_nocase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// Works in two passes: the rtpmap line of the encoding gives the payload type, then the fmtp line
// with that number gives the parameters. An entry without a matching fmtp line still succeeds,
// with `params` empty.
bool get_fmtp(const RCUA_MEDIA& m, const char* encoding, int* pt_out, char* params, int size)
{
    static constexpr std::string_view kRtpmap = "a=rtpmap:";
    if (params && size > 0) {
        params[0] = '\0';
    }
    int pt = -1;
    for (const auto& line : m.lines) {
        if (std::strncmp(line, kRtpmap.data(), kRtpmap.size()) != 0) {
            continue;
        }
        const int len = static_cast<int>(strnlen(line, RCUA_LINE_SIZE));
        char pt_text[16];
        char enc[64];
        int next = 0;
        if (!get_word(line, static_cast<int>(kRtpmap.size()), len, pt_text, sizeof pt_text, &next, WORD_MODE_DIGITS)) {
            return false;
        }
        get_word(line, next, len, enc, sizeof enc, &next, WORD_MODE_WORD);
        // A prefix is enough, so "MPEG4-GENERIC" finds "mpeg4-generic/44100/2" without the caller
        // knowing rate or channels.
        if (starts_with_nocase(enc, encoding)) {
            pt = pt_text[0] ? std::atoi(pt_text) : 0;
            break;
        }
    }
    // Payload type 0 counts as not found, just like the initial -1.
    if (pt <= 0) {
        return false;
    }
    if (pt_out) {
        *pt_out = pt;
    }
    if (!params || size <= 0) {
        return true;
    }
    char prefix[32];
    // The longest int still fits in `prefix`, so `prefix_len` is the true text length and can be
    // used as an index below.
    const int prefix_len = std::snprintf(prefix, sizeof prefix, "a=fmtp:%d", pt);
    for (const auto& line : m.lines) {
        if (std::strncmp(line, prefix, static_cast<size_t>(prefix_len)) != 0) {
            continue;
        }
        // "a=fmtp:96" must not match the line of payload type 960.
        const char after = line[prefix_len];
        if (after != ' ' && after != '\0') {
            continue;
        }
        // For "a=fmtp:96 packetization-mode=1" the prefix is 9 long and `skip` is 10, so the copy
        // starts at "packetization-mode=1". A line that ends right after the number gives an empty
        // list.
        const int skip = prefix_len + (after == ' ' ? 1 : 0);
        // The scan is limited to what is left of the stored line, so it stays inside the array
        // even if no NUL is found.
        const int text_len = static_cast<int>(strnlen(line + skip, static_cast<size_t>(RCUA_LINE_SIZE - skip)));
        std::snprintf(params, static_cast<size_t>(size), "%.*s", text_len, line + skip);
        break;
    }
    return true;
}

// The value of `key` (text ending in '=') in an fmtp parameter list, up to
// ';', a blank or the end. -1 when the key is missing, -2 when the value
// does not fit in `out`; else the value length.
int fmtp_value(const char* params, const char* key, char* out, int size)
{
    // Parameter names compare without case and only as whole names.
    const size_t key_len = std::strlen(key);
    const char* p = nullptr;
    for (const char* at = params; *at; ++at) {
        // The start is tested first, so at[-1] is never read before the buffer. The character
        // before the name must be a separator: "config=" is not found inside "myconfig=1".
        const bool boundary = at == params || at[-1] == ';' || at[-1] == ' ';
        if (boundary && strncasecmp(at, key, key_len) == 0) {
            p = at;
            break;
        }
    }
    if (!p) {
        return -1;
    }
    p += key_len;
    // In "config=1210;sizelength=13" the value is "1210" and `n` is 4. The scan also stops at the
    // NUL, which covers the last parameter.
    const size_t n = std::strcspn(p, "; ");
    // The NUL needs a byte too: a value of 4 characters is refused with a size of 4 and fits with
    // 5. `out` is not touched on refusal.
    if (static_cast<int>(n) >= size) {
        return -2;
    }
    std::memcpy(out, p, n);
    out[n] = '\0';
    return static_cast<int>(n);
}

// A missing parameter is fine and leaves `out` empty; only a value too long for the buffer fails.
// A null `out` or a size of 0 means the caller does not want it.
bool optional_value(const char* params, const char* key, char* out, int size)
{
    if (out && size > 0) {
        out[0] = '\0';
    }
    if (!out || size <= 0) {
        return true;
    }
    return fmtp_value(params, key, out, size) != -2;
}

// Leaves `*out` alone when the parameter is missing, empty or longer than 15 characters, so the
// caller's preset acts as the default.
void optional_number(const char* params, const char* key, int* out)
{
    char value[16];
    if (out && fmtp_value(params, key, value, sizeof value) > 0) {
        *out = std::atoi(value);
    }
}

} // namespace

bool get_video_fmtp(const RcuaSession* c, const char* encoding, int* pt, char* params, int size)
{
    return get_fmtp(c->media[MEDIA_KIND_VIDEO], encoding, pt, params, size);
}

bool get_audio_fmtp(const RcuaSession* c, const char* encoding, int* pt, char* params, int size)
{
    return get_fmtp(c->media[MEDIA_KIND_AUDIO], encoding, pt, params, size);
}

bool get_h264_sprop(const RcuaSession* c, char* out, int size)
{
    // As large as a stored line, so the parameter text is never cut before it is searched.
    char params[RCUA_LINE_SIZE];
    if (!get_video_fmtp(c, "H264/90000", nullptr, params, sizeof params)) {
        return false;
    }
    // An empty value has length 0 and counts as present; a missing or too long one is negative and
    // fails.
    return fmtp_value(params, "sprop-parameter-sets=", out, size) >= 0;
}

bool get_h265_sprop(const RcuaSession* c, bool* donl, char* vps, int vps_size, char* sps, int sps_size, char* pps,
    int pps_size)
{
    char params[RCUA_LINE_SIZE];
    if (!get_video_fmtp(c, "H265/90000", nullptr, params, sizeof params)) {
        return false;
    }
    char depack[16];
    const int n = fmtp_value(params, "sprop-depack-buf-nalus=", depack, sizeof depack);
    // Missing (-1) is allowed and passes on; present but empty, or too long for `depack`, fails
    // the call.
    if (n == 0 || n == -2) {
        return false;
    }
    // "sprop-depack-buf-nalus=2" gives true; a value of 0 or no such parameter gives false.
    if (donl) {
        *donl = n > 0 && std::atoi(depack) > 0;
    }
    // Evaluation stops at the first value that does not fit, and the buffers after it are then not
    // even cleared.
    return optional_value(params, "sprop-vps=", vps, vps_size) && optional_value(params, "sprop-sps=", sps, sps_size)
        && optional_value(params, "sprop-pps=", pps, pps_size);
}

bool get_mp4v_config(const RcuaSession* c, char* out, int size)
{
    char params[RCUA_LINE_SIZE];
    if (!get_video_fmtp(c, "MP4V-ES/90000", nullptr, params, sizeof params)) {
        return false;
    }
    return fmtp_value(params, "config=", out, size) >= 0;
}

// Hands out the whole parameter list rather than one value. With a rtpmap line but no fmtp line it
// returns true and an empty string.
bool get_mp4v_fmtp(const RcuaSession* c, char* out, int size)
{
    return get_video_fmtp(c, "MP4V-ES/90000", nullptr, out, size);
}

bool get_aac_fmtp_params(const RcuaSession* c, int* size_length, int* index_length, int* index_delta_length, char* config,
    int size)
{
    char params[RCUA_LINE_SIZE];
    if (!get_audio_fmtp(c, "MPEG4-GENERIC", nullptr, params, sizeof params)) {
        return false;
    }
    if (config && size > 0) {
        config[0] = '\0';
        // A missing config is accepted and leaves the empty string set above. One that does not
        // fit fails here, before any of the three numbers is changed.
        if (fmtp_value(params, "config=", config, size) == -2) {
            return false;
        }
    }
    // "sizelength=13;indexlength=3;indexdeltalength=3" gives 13, 3 and 3; whichever is absent
    // keeps what the caller put there.
    optional_number(params, "sizelength=", size_length);
    optional_number(params, "indexlength=", index_length);
    optional_number(params, "indexdeltalength=", index_delta_length);
    return true;
}

// Reading the session description (body lines) of a DESCRIBE answer.

#include "rtsp/rtsp_msg.h"
#include "util/msg_lines.h"

#include "base/log.h"
#include "util/text_words.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

using msg_lines::ascii_iequals;
using msg_lines::ascii_istarts_with;
using msg_lines::first_unit;
using msg_lines::next_unit;
using msg_lines::value_of;

constexpr int kMediaWordSize = 16;
constexpr int kPortWordSize = 16;
constexpr int kProfileWordSize = 64;
constexpr int kPayloadWordSize = 16;
// RTP payload types are 7-bit numbers.
constexpr long kMaxPayloadType = 127;
constexpr std::string_view kControl = "control:";

// Marks where one media section ends and the next begins; the section walks below stop at such a
// unit.
bool is_media_line(const HDRV* unit) { return ascii_iequals(unit->header, "m"); }

struct MediaSection {
    HDRV* m = nullptr; // the section's "m" unit
    int after_type = 0; // position in its value after the media type
};

// Returns the first section whose "m" value starts with `media`, ignoring case; a second section
// of the same medium is never reached. A null `m` in the result means no match or a null argument,
// so callers test it before touching the value.
MediaSection find_media(const RTSP_MSG* msg, const char* media)
{
    if (!msg || !media) {
        return {};
    }
    for (HDRV* u = first_unit(&msg->sdp_ctx); u; u = next_unit(&msg->sdp_ctx, u)) {
        if (!is_media_line(u) || !u->value_string) {
            continue;
        }
        const std::string_view v = value_of(u);
        char type[kMediaWordSize];
        int next = 0;
        get_word(v.data(), 0, static_cast<int>(v.size()), type, sizeof(type), &next, WORD_MODE_WORD);
        // An empty word matches nothing, even when `media` is itself empty.
        if (type[0] != '\0' && ascii_iequals(type, media)) {
            return { u, next };
        }
    }
    return {};
}

// "RTP/" followed only by profile letters: AVP, SAVP, AVPF, SAVPF.
bool rtp_profile(std::string_view profile)
{
    if (!ascii_istarts_with(profile, "RTP/")) {
        return false;
    }
    // Only the set of letters is tested, and in upper case, while the "RTP/" prefix may be in
    // either case: "RTP/SAVPF" passes, "RTP/AVP/TCP" fails on its second slash.
    return profile.substr(4).find_first_not_of("APFVS") == std::string_view::npos;
}

// A decimal token (already all digits) as a number, -1 above `max`.
long token_number(const char* token, long max)
{
    long n = 0;
    for (const char* p = token; *p; ++p) {
        n = n * 10 + (*p - '0');
        // Testing after each digit keeps `n` from overflowing however long the token is: with
        // `max` 127, "300" goes 3, 30, 300 and stops there. An empty token would give 0, so
        // callers check for that first.
        if (n > max) {
            return -1;
        }
    }
    return n;
}

} // namespace

bool rtsp_has_sdp(const RTSP_MSG* msg) { return msg && msg->sdp_ctx.node_count > 0; }

// Reads the "m" value from left to right, each get_word starting where the last one stopped.
// "video 5004 RTP/AVP 96 97" gives port 5004 and the types 96 and 97. `pt_count`, `pt` and `port`
// may each be null; `port` is written only on success.
bool rtsp_get_remote_cap(const RTSP_MSG* msg, const char* media, int* pt_count,
    uint8_t pt[RTSP_MAX_PAYLOAD_TYPES], uint16_t* port)
{
    const MediaSection sec = find_media(msg, media);
    if (!sec.m) {
        return false;
    }
    const std::string_view v = value_of(sec.m);
    const int len = static_cast<int>(v.size());
    int pos = sec.after_type;

    char port_word[kPortWordSize];
    get_word(v.data(), pos, len, port_word, sizeof(port_word), &pos, WORD_MODE_DIGITS);
    char profile[kProfileWordSize];
    get_word(v.data(), pos, len, profile, sizeof(profile), &pos, WORD_MODE_WORD);
    if (!rtp_profile(profile)) {
        log_print(LL_ERROR, "%s, unsupport type %s\r\n", "rtsp_get_remote_cap", profile);
        return false;
    }

    int count = 0;
    if (pt_count) {
        *pt_count = 0;
    }
    // get_word moves past every token it reads (or skips), so this ends.
    for (bool more = pos < len; more;) {
        char word[kPayloadWordSize];
        int next = pos;
        // `more` may turn false together with the last token, so that token is still handled below
        // before the loop condition ends the loop.
        more = get_word(v.data(), pos, len, word, sizeof(word), &next, WORD_MODE_DIGITS);
        if (next <= pos) {
            break;
        }
        pos = next;
        if (word[0] == '\0') {
            continue;
        }
        const long type = token_number(word, kMaxPayloadType);
        if (type < 0) {
            continue; // not an RTP payload type
        }
        // One valid type more than the array holds fails the whole call, although the types stored
        // so far remain in `pt` and `*pt_count`.
        if (count == RTSP_MAX_PAYLOAD_TYPES) {
            return false;
        }
        if (pt) {
            pt[count] = static_cast<uint8_t>(type);
        }
        ++count;
        if (pt_count) {
            *pt_count = count;
        }
    }
    if (count == 0) {
        return false;
    }
    if (port) {
        // A missing port or one above 65535, such as 70000, is reported as 0 and does not fail the
        // call.
        const long p = port_word[0] ? token_number(port_word, UINT16_MAX) : 0;
        *port = static_cast<uint16_t>(p < 0 ? 0 : p);
    }
    return true;
}

bool rtsp_get_remote_media_lines(const RTSP_MSG* msg, const char* media,
    char lines[RTSP_MEDIA_LINES][RTSP_MEDIA_LINE_SIZE])
{
    if (!lines) {
        return false;
    }
    // Every row is emptied before the section is looked up, so unused rows, and all rows when the
    // medium is absent, read as empty strings.
    for (int i = 0; i < RTSP_MEDIA_LINES; ++i) {
        lines[i][0] = '\0';
    }
    const MediaSection sec = find_media(msg, media);
    if (!sec.m) {
        return false;
    }
    int written = 0;
    for (HDRV* u = next_unit(&msg->sdp_ctx, sec.m); u; u = next_unit(&msg->sdp_ctx, u)) {
        // Lines of any kind take a row in the order they come; those past the last row are left
        // out and the call still succeeds.
        if (written == RTSP_MEDIA_LINES) {
            return true;
        }
        if (is_media_line(u)) {
            return written > 0;
        }
        char* line = lines[written];
        const int full = std::snprintf(line, RTSP_MEDIA_LINE_SIZE, "%s=%s", u->header,
            u->value_string ? u->value_string : "");
        // snprintf returns the length the whole line would have had, so a value at or above the
        // field size means it was cut. A line cut inside its second parameter, "a=fmtp:96
        // x=1;y=2", is stored as "a=fmtp:96 x=1"; one without a semicolon stays as cut.
        if (full >= RTSP_MEDIA_LINE_SIZE) {
            // A parameter list (fmtp) cut by the field keeps its whole
            // parameters only: a parameter set cut short would be read as a
            // wrong one, while a missing one is taken from the stream.
            if (char* last = std::strrchr(line, ';')) {
                *last = '\0';
            }
        }
        ++written;
    }
    return true;
}

bool rtsp_get_remote_media_ctl(const RTSP_MSG* msg, char* ctl, int ctl_size, const char* media)
{
    if (!ctl || ctl_size <= 0) {
        return false;
    }
    ctl[0] = '\0';
    const MediaSection sec = find_media(msg, media);
    if (!sec.m) {
        return false;
    }
    // The walk ends at the next "m" unit, so neither another medium's control nor one given ahead
    // of the media sections is returned.
    for (HDRV* u = next_unit(&msg->sdp_ctx, sec.m); u && !is_media_line(u); u = next_unit(&msg->sdp_ctx, u)) {
        if (msg_lines::ascii_lower(u->header[0]) != 'a') {
            continue;
        }
        std::string_view v = value_of(u);
        if (!v.starts_with(kControl)) {
            continue;
        }
        v.remove_prefix(kControl.size());
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) {
            v.remove_prefix(1);
        }
        // A control longer than the field is cut to it.
        const size_t n = v.size() < static_cast<size_t>(ctl_size - 1) ? v.size() : static_cast<size_t>(ctl_size - 1);
        // At most `ctl_size` - 1 bytes are copied, which leaves room for the NUL: a 128-byte field
        // holds 127 characters.
        std::memcpy(ctl, v.data(), n);
        ctl[n] = '\0';
        return true;
    }
    return false;
}

bool rtsp_is_broadcast(const RTSP_MSG* msg)
{
    if (!msg) {
        return false;
    }
    // Only the lines ahead of the first "m" unit count, since they describe the session as a
    // whole; the text may stand anywhere in an "a" value.
    for (HDRV* u = first_unit(&msg->sdp_ctx); u && !is_media_line(u); u = next_unit(&msg->sdp_ctx, u)) {
        if (ascii_iequals(u->header, "a") && value_of(u).find("type:broadcast") != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

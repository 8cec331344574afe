/*
 * A failed check aborts the process, so the fuzzing run stops on the input that caused it. A
 * target calls init_pools, fills and parses a message, hands it to all_getters, frees it and ends
 * with pools_full, which relies on the pools having been built with the fixed size that init_pools
 * asks for. The text and array getters write into locals prefilled with a known byte, and that
 * pattern is what exposes a missing terminator or a write behind the field.
 */
#pragma once
// Checks shared by the RTSP message fuzz targets: every getter on a parsed
// message, with guard bytes behind each output field, and the pools full
// again once the message is freed.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/net_buf.h"
#include "rtsp/rtsp_msg.h"

namespace rtsp_fuzz {

constexpr int kPoolSize = 8;

inline void check(bool ok)
{
    if (!ok) {
        std::abort();
    }
}

inline void init_pools()
{
    // The static runs the set-up once per process, while each later call only checks its stored
    // result again.
    static const bool ready = sys_buf_init(kPoolSize) && rtsp_msg_buf_init(kPoolSize);
    check(ready);
}

// An output field followed by guard bytes that must stay untouched.
template <int N>
struct Guarded {
    char field[N];
    char guard[16];
    // The field is filled as well as the guard, so text left without a terminator runs to the full
    // N in check_len and fails, given a max below N.
    Guarded() { std::memset(this, 0x5A, sizeof(*this)); }
    void check_guard() const
    {
        for (char g : guard) {
            check(g == 0x5A);
        }
    }
    void check_len(size_t max) const { check(strnlen(field, N) <= max); }
};

inline void list_walk(PPSN_CTX* list)
{
    uint32_t n = 0;
    for (void* p = pps_lookup_start(list); p; p = pps_lookup_next(list, p)) {
        const auto* u = static_cast<const HDRV*>(p);
        check(strnlen(u->header, sizeof(u->header)) < sizeof(u->header));
        check(u->value_string != nullptr);
        // Counting before comparing stops a list that loops back on itself after node_count + 1
        // steps. The check behind the loop catches a list that is too short.
        check(++n <= list->node_count);
    }
    pps_lookup_end(list);
    check(n == list->node_count);
}

inline void all_getters(const RTSP_MSG* msg, const char* extra_media)
{
    list_walk(const_cast<PPSN_CTX*>(&msg->hdr_ctx));
    list_walk(const_cast<PPSN_CTX*>(&msg->sdp_ctx));

    uint32_t visits = 0;
    // Each hit is the starting point of the next search, so a search that returned its own start
    // would never end without the bound on visits.
    for (const HDRV* h = rtsp_get_next_header(msg, "WWW-Authenticate", nullptr); h;
         h = rtsp_get_next_header(msg, "WWW-Authenticate", h)) {
        check(++visits <= msg->hdr_ctx.node_count);
    }
    rtsp_get_header(msg, "CSeq");

    Guarded<64> session;
    int timeout = -1;
    if (rtsp_get_session(msg, session.field, 63, &timeout)) {
        session.check_len(63);
    }
    // The guard is checked whatever the getter returned, because a failed call may have written
    // too.
    session.check_guard();
    // The timeout must either keep its starting -1 or be at least 10.
    check(timeout == -1 || timeout >= 10);

    uint16_t a = 0;
    uint16_t b = 0;
    rtsp_get_tcp_transport_info(msg, &a);
    rtsp_get_udp_transport_info(msg, &a, &b);
    Guarded<32> dest;
    if (rtsp_get_mc_transport_info(msg, dest.field, &a)) {
        dest.check_len(31);
    }
    dest.check_guard();

    Guarded<256> url;
    if (rtsp_get_content_base(msg, url.field, 255)) {
        url.check_len(255);
    }
    url.check_guard();
    rtsp_msg_has_value(msg, "Public", "GET_PARAMETER");

    rtsp_has_sdp(msg);
    rtsp_is_broadcast(msg);
    const char* const media[] = { "video", "audio", "application", extra_media };
    for (const char* m : media) {
        int count = -1;
        struct {
            uint8_t pt[RTSP_MAX_PAYLOAD_TYPES];
            char guard[16];
        } pts;
        std::memset(&pts, 0x5A, sizeof(pts));
        uint16_t port = 0;
        rtsp_get_remote_cap(msg, m, &count, pts.pt, &port);
        check(count >= -1 && count <= RTSP_MAX_PAYLOAD_TYPES);
        for (char g : pts.guard) {
            check(g == 0x5A);
        }

        struct {
            char lines[RTSP_MEDIA_LINES][RTSP_MEDIA_LINE_SIZE];
            char guard[16];
        } lines;
        std::memset(&lines, 0x5A, sizeof(lines));
        rtsp_get_remote_media_lines(msg, m, lines.lines);
        // No result is consulted, so each row must be terminated even when the message lacks this
        // media type.
        for (const auto& l : lines.lines) {
            check(strnlen(l, RTSP_MEDIA_LINE_SIZE) < RTSP_MEDIA_LINE_SIZE);
        }
        for (char g : lines.guard) {
            check(g == 0x5A);
        }

        Guarded<128> ctl;
        if (rtsp_get_remote_media_ctl(msg, ctl.field, 128, m)) {
            ctl.check_len(127);
        }
        ctl.check_guard();
    }
}

// Every record and unit must be back in its pool.
inline void pools_full()
{
    RTSP_MSG* msgs[kPoolSize];
    for (auto& m : msgs) {
        m = rtsp_get_msg_buf();
        check(m != nullptr);
    }
    // With all eight records taken, a ninth would mean the pool holds more than it was built with.
    check(rtsp_get_msg_buf() == nullptr);
    for (auto* m : msgs) {
        rtsp_free_msg(m);
    }
    // Eight units are expected for each message record, 64 in all.
    HDRV* units[kPoolSize * 8];
    for (auto& u : units) {
        u = hdrv_buf_get_idle();
        check(u != nullptr);
    }
    check(hdrv_buf_get_idle() == nullptr);
    for (auto* u : units) {
        hdrv_buf_free(u);
    }
}

} // namespace rtsp_fuzz

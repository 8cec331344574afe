#include "rtsp/rtsp_msg.h"

#include "base/log.h"
#include "base/net_buf.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// Created at start-up before the clients run, freed after they have ended.
PPSN_CTX* g_rtsp_msg_pool = nullptr;

// Names recognised at the start of a received byte stream. The methods are
// compared over their own length, case-sensitively, as they go on the wire.
constexpr std::array<std::string_view, 12> kMessageStarts {
    "DESCRIBE",
    "ANNOUNCE",
    "OPTIONS",
    "PAUSE",
    "PLAY",
    "RECORD",
    "REDIRECT",
    "SETUP",
    "SET_PARAMETER",
    "GET_PARAMETER",
    "TEARDOWN",
    "RTSP/1.0",
};

} // namespace

bool rtsp_msg_buf_init(int count)
{
    if (g_rtsp_msg_pool) {
        return true;
    }
    if (count <= 0) {
        log_print(LL_ERROR, "%s, invalid count %d\r\n", "rtsp_msg_buf_init", count);
        return false;
    }
    g_rtsp_msg_pool = pps_ctx_fl_init(static_cast<uint32_t>(count), sizeof(RTSP_MSG), true);
    return g_rtsp_msg_pool != nullptr;
}

void rtsp_msg_buf_deinit()
{
    pps_ctx_fl_free(g_rtsp_msg_pool);
    g_rtsp_msg_pool = nullptr;
}

RTSP_MSG* rtsp_get_msg_buf()
{
    auto* msg = static_cast<RTSP_MSG*>(pps_fl_pop(g_rtsp_msg_pool));
    if (!msg) {
        return nullptr;
    }
    *msg = RTSP_MSG {};
    msg->msg_buf = net_buf_get_idle();
    if (!msg->msg_buf) {
        pps_fl_push(g_rtsp_msg_pool, msg);
        return nullptr;
    }
    msg->buf_size = static_cast<int>(net_buf_size());
    // Parsed text is read as C strings: an empty buffer must read as "".
    msg->msg_buf[0] = '\0';
    hdrv_ctx_ul_init(&msg->hdr_ctx);
    hdrv_ctx_ul_init(&msg->sdp_ctx);
    return msg;
}

void rtsp_free_msg(RTSP_MSG* msg)
{
    if (!msg) {
        return;
    }
    hdrv_ctx_free(&msg->hdr_ctx);
    hdrv_ctx_free(&msg->sdp_ctx);
    net_buf_free(msg->msg_buf);
    msg->msg_buf = nullptr;
    msg->buf_size = 0;
    msg->first_line_value = nullptr;
    pps_fl_push(g_rtsp_msg_pool, msg);
}

bool rtsp_msg_reserve_text(RTSP_MSG* msg, int size)
{
    if (!msg || size <= 0) {
        return false;
    }
    if (msg->msg_buf && size <= msg->buf_size) {
        return true;
    }
    // malloc, not new: net_buf_free hands every buffer outside the pool to free().
    auto* text = static_cast<char*>(std::malloc(static_cast<size_t>(size)));
    if (!text) {
        return false;
    }
    text[0] = '\0';
    net_buf_free(msg->msg_buf);
    msg->msg_buf = text;
    msg->buf_size = size;
    return true;
}

bool rtsp_is_rtsp_msg(const char* bytes)
{
    if (!bytes) {
        return false;
    }
    for (std::string_view start : kMessageStarts) {
        // strncmp stops at the text's NUL, so a short text is never overread.
        if (std::strncmp(bytes, start.data(), start.size()) == 0) {
            return true;
        }
    }
    return false;
}

bool rtsp_msg_body_fits(const RTSP_MSG* msg, int room)
{
    return msg && msg->ctt_len >= 0 && room >= 0 && msg->ctt_len <= room;
}

// Composing outgoing RTSP messages line by line into the record's buffer.

#include "rtsp/rtsp_msg.h"

#include "base/log.h"
#include "base/log_limit.h"
#include "base/net_buf.h"
#include "util/msg_lines.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

static_assert(RTSP_MSG_TEXT_MAX < static_cast<int>(NET_BUF_SIZE), "composed text stays inside the buffer");

void copy_name(char (&dst)[32], const char* name)
{
    const size_t n = name ? strnlen(name, sizeof(dst) - 1) : 0;
    if (n > 0) {
        std::memcpy(dst, name, n);
    }
    dst[n] = '\0';
}

// Formats one line at buf_offset. Returns where it was written, or null when
// it does not fit whole into what is left of RTSP_MSG_TEXT_MAX: a cut text
// would not be what the caller asked to send, so it is refused.
char* format_line(RTSP_MSG* msg, const char* op, const char* fmt, va_list ap)
{
    const int offset = msg->buf_offset;
    const int room = (offset >= 0 && offset < RTSP_MSG_TEXT_MAX) ? RTSP_MSG_TEXT_MAX - offset : 0;
    char* dst = room > 0 ? msg->msg_buf + offset : nullptr;
    const int n = std::vsnprintf(dst, static_cast<size_t>(room), fmt ? fmt : "", ap);
    if (n < 0 || n >= room) {
        log_print(LL_ERROR, "%s, vsnprintf return %d !!!\r\n", op, n);
        if (dst) {
            *dst = '\0'; // no cut text left behind
        }
        return nullptr;
    }
    msg->buf_offset = offset + n + 1;
    return dst;
}

void add_unit(RTSP_MSG* msg, PPSN_CTX* list, const char* op, const char* name, const char* fmt, va_list ap)
{
    // The pool holds the bound for every message record, no more.
    if (msg->hdr_ctx.node_count + msg->sdp_ctx.node_count >= msg_lines::kMaxMessageLines) {
        LOG_LIMITED(LL_ERROR, "%s, more than %u lines in one message, refusing\r\n", op,
            static_cast<unsigned>(msg_lines::kMaxMessageLines));
        return;
    }
    HDRV* unit = hdrv_buf_get_idle();
    if (!unit) {
        log_print(LL_ERROR, "%s, hdrv_buf_get_idle return NULL!!!\r\n", op);
        return;
    }
    copy_name(unit->header, name);
    char* value = format_line(msg, op, fmt, ap);
    if (!value) {
        hdrv_buf_free(unit);
        return;
    }
    unit->value_string = value;
    if (!pps_ctx_ul_add(list, unit)) {
        hdrv_buf_free(unit);
    }
}

} // namespace

void rtsp_add_tx_msg_fline(RTSP_MSG* msg, const char* method, const char* fmt, ...)
{
    if (!msg || !msg->msg_buf) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    char* value = format_line(msg, "rtsp_add_tx_msg_fline", fmt, ap);
    va_end(ap);
    if (!value) {
        return;
    }
    copy_name(msg->first_word, method);
    msg->first_line_value = value;
}

void rtsp_add_tx_msg_line(RTSP_MSG* msg, const char* name, const char* fmt, ...)
{
    if (!msg || !msg->msg_buf) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    add_unit(msg, &msg->hdr_ctx, "rtsp_add_tx_msg_line", name, fmt, ap);
    va_end(ap);
}

void rtsp_add_tx_msg_sdp_line(RTSP_MSG* msg, const char* name, const char* fmt, ...)
{
    if (!msg || !msg->msg_buf) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    add_unit(msg, &msg->sdp_ctx, "rtsp_add_tx_msg_sdp_line", name, fmt, ap);
    va_end(ap);
}

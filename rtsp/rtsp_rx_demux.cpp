#include "rtsp/rtsp_rx_demux.h"

#include "base/byte_util.h"
#include "base/log.h"
#include "base/log_limit.h"
#include "base/net_buf.h"
#include "rtsp/rtsp_msg.h"
#include "rtsp/rtsp_redact.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr int kFrameHeader = 4;
constexpr std::string_view kStatusToken = "RTSP/1.0";

// The texts a message can begin with (the protocol token of an answer and
// the methods a server may send).
constexpr std::string_view kMessageStarts[] = { "RTSP/1.0", "DESCRIBE", "ANNOUNCE", "OPTIONS", "PAUSE", "PLAY",
    "RECORD", "REDIRECT", "SETUP", "SET_PARAMETER", "GET_PARAMETER", "TEARDOWN" };

// True when the `len` held bytes are the beginning of a message start that
// has not fully arrived yet (an answer cut after "RTSP" must wait, not be
// thrown away as garbage).
bool is_partial_message_start(const char* bytes, int len)
{
    return std::any_of(std::begin(kMessageStarts), std::end(kMessageStarts), [&](std::string_view start) {
        return static_cast<size_t>(len) < start.size() && std::memcmp(bytes, start.data(), static_cast<size_t>(len)) == 0;
    });
}

} // namespace

RtspRxDemux::RtspRxDemux(RtspRxSink& sink)
    : sink_(sink)
    , buf_(std::make_unique_for_overwrite<char[]>(kCapacity + 1))
{
    buf_[0] = '\0';
}

char* RtspRxDemux::read_ptr() { return buf_.get() + end_; }

int RtspRxDemux::read_room() const { return kCapacity - end_; }

void RtspRxDemux::reset()
{
    start_ = 0;
    end_ = 0;
    buf_[0] = '\0';
}

void RtspRxDemux::drop_front(int n) { start_ = std::min(start_ + n, end_); }

int RtspRxDemux::commit(int n)
{
    if (n <= 0 || n > read_room()) {
        return -1;
    }
    end_ += n;
    buf_[end_] = '\0';
    const int r = process();
    // Whatever is left is the start of one unit, shorter than the largest
    // unit: moving it to the front leaves room for the rest.
    if (start_ > 0) {
        const int left = end_ - start_;
        std::memmove(buf_.get(), buf_.get() + start_, static_cast<size_t>(left));
        start_ = 0;
        end_ = left;
        buf_[end_] = '\0';
    }
    return r;
}

int RtspRxDemux::feed(const uint8_t* data, int len)
{
    while (len > 0) {
        const int take = std::min(len, read_room());
        if (take <= 0) {
            return -1;
        }
        std::memcpy(read_ptr(), data, static_cast<size_t>(take));
        if (commit(take) < 0) {
            return -1;
        }
        data += take;
        len -= take;
    }
    return 2;
}

bool RtspRxDemux::resync()
{
    const char* b = front();
    const int len = held();
    LOG_LIMITED(LL_WARN, "%s, magic[0x%02X]!!!\r\n", "rtsp_tcp_data_rx", static_cast<uint8_t>(b[0]));
    for (int pos = 1; pos + kFrameHeader <= len; ++pos) {
        const bool frame = b[pos] == '$' && sink_.is_resync_channel(static_cast<uint8_t>(b[pos + 1]));
        const bool answer = pos + static_cast<int>(kStatusToken.size()) <= len
            && std::memcmp(b + pos, kStatusToken.data(), kStatusToken.size()) == 0;
        if (frame || answer) {
            drop_front(pos);
            return true;
        }
    }
    // Nothing whole to resume on: keep a start that is still arriving (a
    // frame header or the status token cut by the read) and drop the rest.
    int keep_from = len;
    for (int pos = std::max(1, len - static_cast<int>(kStatusToken.size()) + 1); pos < len; ++pos) {
        const int left = len - pos;
        const bool frame = b[pos] == '$'
            && (left == 1 || (left < kFrameHeader && sink_.is_resync_channel(static_cast<uint8_t>(b[pos + 1]))));
        const bool answer = std::memcmp(b + pos, kStatusToken.data(), static_cast<size_t>(left)) == 0;
        if (frame || answer) {
            keep_from = pos;
            break;
        }
    }
    drop_front(keep_from);
    return false;
}

int RtspRxDemux::process()
{
    while (held() > 3) {
        const char* b = front();
        // Line ends and blanks between units (a server's extra CRLF after a
        // body, or one that arrived after the body) are filler.
        if (b[0] == '\r' || b[0] == '\n' || b[0] == ' ') {
            int n = 1;
            while (n < held() && (b[n] == '\r' || b[n] == '\n' || b[n] == ' ')) {
                ++n;
            }
            drop_front(n);
            continue;
        }
        if (rtsp_is_rtsp_msg(b)) {
            const int r = parse_message();
            if (r < 0) {
                return -1;
            }
            if (r == 0) {
                if (held() >= kMaxMessage) {
                    log_print(LL_ERROR, "%s, an rtsp message longer than %d bytes can not be received, closing\r\n",
                        "rtsp_msg_parser", kMaxMessage);
                    return -1;
                }
                return 2;
            }
            continue;
        }
        if (b[0] != '$') {
            if (is_partial_message_start(b, held())) {
                return 2;
            }
            if (!resync()) {
                return 2;
            }
            continue;
        }
        const int total = rd_be16(reinterpret_cast<const uint8_t*>(b) + 2) + kFrameHeader;
        if (total > held()) {
            return 2;
        }
        sink_.on_interleaved_frame(reinterpret_cast<uint8_t*>(front()), total);
        drop_front(total);
    }
    return 2;
}

int RtspRxDemux::parse_message()
{
    const int head_len = static_cast<int>(find_header_end(front(), static_cast<size_t>(std::min(held(), kMaxMessage))));
    if (head_len <= 0) {
        return 0;
    }
    // The head and the body are copied into the message's own text buffer,
    // each followed by a NUL. Most messages fit a pool buffer; a longer one
    // is parsed there first for its length and, once it has arrived whole,
    // again in a buffer of its own size.
    int text_size = head_len + 1;
    for (int pass = 0; pass < 2; ++pass) {
        RTSP_MSG* msg = rtsp_get_msg_buf();
        if (!msg) {
            LOG_LIMITED(LL_ERROR, "%s, rtsp_get_msg_buf return null!!!\r\n", "rtsp_msg_parser");
            return -1;
        }
        const int r = parse_into(msg, head_len, &text_size);
        if (r != kReparse) {
            return r;
        }
    }
    return -1;
}

int RtspRxDemux::parse_into(RTSP_MSG* msg, int head_len, int* text_size)
{
    // Frees the record on every way out but the hand-over to the sink.
    struct Release {
        RTSP_MSG* msg;
        ~Release() { rtsp_free_msg(msg); }
    } release { msg };
    if (!rtsp_msg_reserve_text(msg, *text_size)) {
        log_print(LL_ERROR, "%s, no room for a message of %d bytes, closing\r\n", "rtsp_msg_parser", *text_size);
        return -1;
    }
    std::memcpy(msg->msg_buf, front(), static_cast<size_t>(head_len));
    msg->msg_buf[head_len] = '\0';
    const int parsed = rtsp_msg_parse_part1(msg->msg_buf, head_len, msg);
    if (parsed != head_len) {
        LOG_LIMITED(LL_ERROR, "%s, rtsp_msg_parse_part1=%d, rtsp_pkt_len=%d!!!\r\n", "rtsp_msg_parser", parsed, head_len);
        reset();
        return -1;
    }
    int consumed = head_len;
    if (msg->ctt_len > 0) {
        if (!rtsp_msg_body_fits(msg, kMaxMessage - head_len)) {
            log_print(LL_ERROR, "%s, answer with Content-Length %d after a %d-byte head exceeds the %d-byte buffer, "
                "closing\r\n", "rtsp_msg_parser", msg->ctt_len, head_len, kMaxMessage);
            return -1;
        }
        if (held() - head_len < msg->ctt_len) {
            return 0;
        }
        // The body and its NUL go behind the head's NUL.
        const int whole = head_len + 1 + msg->ctt_len + 1;
        if (whole > msg->buf_size) {
            *text_size = whole;
            return kReparse;
        }
        char* body = msg->msg_buf + head_len + 1;
        std::memcpy(body, front() + head_len, static_cast<size_t>(msg->ctt_len));
        body[msg->ctt_len] = '\0';
        rtsp_msg_parse_part2(body, msg->ctt_len, msg);
        consumed += msg->ctt_len;
    }
    if (log_enabled(LL_DEBUG)) {
        // The parse cut the text into lines; the log shows it as it arrived.
        LOG_LIMITED(LL_DEBUG, "RX << %.*s\r\n", head_len, front());
        if (msg->ctt_len > 0) {
            const std::string body(front() + head_len, static_cast<size_t>(msg->ctt_len));
            LOG_LIMITED(LL_DEBUG, "%s\r\n", rtsp_redact_keys(body.c_str()).c_str());
        }
    }
    const char* b = front();
    while (consumed < held() && (b[consumed] == '\r' || b[consumed] == '\n' || b[consumed] == ' ')) {
        ++consumed;
    }
    drop_front(consumed);
    return sink_.on_rtsp_message(msg) ? 1 : -1;
}

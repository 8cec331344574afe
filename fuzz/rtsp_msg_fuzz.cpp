// Arbitrary bytes as received RTSP text: the head is parsed, the body behind
// it only when its Content-Length fits the room the receive path has, then
// every getter runs. The same bytes also feed the line builders. Every unit
// must be back in its pool afterwards.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/rtsp_msg_checks.h"

namespace {

using rtsp_fuzz::check;

// The receive buffer of the client: 2048 bytes and a NUL.
constexpr size_t kRxSize = 2048;

void parse_answer(const char* rx, size_t held)
{
    // The head ends at the first empty line (a NUL stops the search); without
    // one the receive path waits, here the whole text is tried as a head.
    const std::string_view text(rx, strnlen(rx, held));
    const size_t end = text.find("\r\n\r\n");
    const int head_len = static_cast<int>(end == std::string_view::npos ? text.size() : end + 4);

    RTSP_MSG* msg = rtsp_get_msg_buf();
    check(msg != nullptr);
    std::memcpy(msg->msg_buf, rx, static_cast<size_t>(head_len));
    msg->msg_buf[head_len] = '\0';
    const int n = rtsp_msg_parse_part1(msg->msg_buf, head_len, msg);
    check(n == -1 || (n >= 0 && n <= head_len));
    check(msg->ctt_len >= 0);
    if (n == head_len && msg->ctt_len > 0) {
        const int room = static_cast<int>(NET_BUF_SIZE) - head_len - 1;
        if (rtsp_msg_body_fits(msg, room) && static_cast<size_t>(msg->ctt_len) <= held - head_len) {
            char* body = msg->msg_buf + head_len;
            std::memcpy(body, rx + head_len, static_cast<size_t>(msg->ctt_len));
            body[msg->ctt_len] = '\0';
            const int b = rtsp_msg_parse_part2(body, msg->ctt_len, msg);
            check(b >= -1 && b <= msg->ctt_len);
            check(msg->sdp_len >= 0 && msg->sdp_len <= msg->ctt_len);
        }
    }
    rtsp_fuzz::all_getters(msg, msg->first_word);
    rtsp_free_msg(msg);
}

// Lines of the input as header and body values: the composed text must stay
// within its bytes, whole, and nothing may be written behind it.
void compose(const uint8_t* data, size_t size)
{
    RTSP_MSG* msg = rtsp_get_msg_buf();
    check(msg != nullptr);
    std::memset(msg->msg_buf + RTSP_MSG_TEXT_MAX, 0x5A, NET_BUF_SIZE - RTSP_MSG_TEXT_MAX);
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    size_t pos = 0;
    for (int i = 0; pos < in.size() && i < 200; ++i) {
        size_t nl = in.find('\n', pos);
        if (nl == std::string_view::npos) {
            nl = in.size();
        }
        const std::string piece(in.substr(pos, nl - pos));
        const int before = msg->buf_offset;
        switch (i % 3) {
        case 0:
            rtsp_add_tx_msg_line(msg, piece.c_str(), "%s", piece.c_str());
            break;
        case 1:
            rtsp_add_tx_msg_sdp_line(msg, "a", "%s:%zu", piece.c_str(), piece.size());
            break;
        default:
            rtsp_add_tx_msg_fline(msg, piece.c_str(), "%s RTSP/1.0", piece.c_str());
            break;
        }
        check(msg->buf_offset >= before && msg->buf_offset <= RTSP_MSG_TEXT_MAX);
        if (msg->buf_offset != before) {
            // Accepted whole: the text holds the piece (up to its first NUL).
            check(std::string_view(msg->msg_buf + before).starts_with(piece.c_str()));
        }
        pos = nl + 1;
    }
    for (size_t i = RTSP_MSG_TEXT_MAX; i < NET_BUF_SIZE; ++i) {
        check(msg->msg_buf[i] == 0x5A);
    }
    rtsp_fuzz::all_getters(msg, "video");
    rtsp_free_msg(msg);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    rtsp_fuzz::init_pools();
    if (size > 3 * kRxSize) {
        return 0;
    }
    char rx[kRxSize + 1];
    const size_t held = std::min(size, kRxSize);
    std::memcpy(rx, data, held);
    rx[held] = '\0';
    rtsp_is_rtsp_msg(rx);
    parse_answer(rx, held);
    compose(data, size);
    rtsp_fuzz::pools_full();
    return 0;
}

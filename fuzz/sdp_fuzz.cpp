// Arbitrary bytes as a session description: the first line becomes the
// Transport and Session header values, the rest the body of a DESCRIBE
// answer, parsed and read through the SDP and Transport getters.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/rtsp_msg_checks.h"

namespace {

using rtsp_fuzz::check;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    rtsp_fuzz::init_pools();
    if (size > 4096) {
        return 0;
    }
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const size_t nl = in.find('\n');
    const std::string first(in.substr(0, nl == std::string_view::npos ? 0 : nl));
    const std::string_view body_in = nl == std::string_view::npos ? in : in.substr(nl + 1);

    RTSP_MSG* msg = rtsp_get_msg_buf();
    check(msg != nullptr);
    rtsp_add_tx_msg_line(msg, "Transport", "%s", first.c_str());
    rtsp_add_tx_msg_line(msg, "Session", "%s", first.c_str());
    rtsp_add_tx_msg_line(msg, "Public", "%s", first.c_str());

    // The body behind the composed text, NUL-terminated inside the buffer.
    const size_t room = NET_BUF_SIZE - static_cast<size_t>(msg->buf_offset) - 1;
    const size_t len = std::min(body_in.size(), room);
    char* body = msg->msg_buf + msg->buf_offset;
    std::memcpy(body, body_in.data(), len);
    body[len] = '\0';
    const int n = rtsp_msg_parse_part2(body, static_cast<int>(len), msg);
    check(n >= -1 && n <= static_cast<int>(len));

    // The first token of the body as one more media type to look for.
    char media[16] = {};
    std::memcpy(media, first.data(), std::min(first.size(), sizeof(media) - 1));
    rtsp_fuzz::all_getters(msg, media);
    rtsp_free_msg(msg);
    rtsp_fuzz::pools_full();
    return 0;
}

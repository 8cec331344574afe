// Line, token and parameter readers, base64 decoding and WebSocket frame
// decoding on arbitrary bytes. The inputs are exact-size and not terminated,
// so a read past the length is seen; every token loop must end.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "util/base64.h"
#include "util/text_words.h"
#include "util/ws_frame.h"

namespace {

// Aborting turns a broken rule into a crash, which libFuzzer reports together with the input that
// caused it.
void check(bool ok)
{
    if (!ok) {
        std::abort();
    }
}

void lines(std::vector<char> buf)
{
    const int len = static_cast<int>(buf.size());
    int pos = 0;
    for (int round = 0; pos < len; ++round) {
        // Each round that continues has moved pos on by at least one byte, so len bytes can never
        // need more than len rounds.
        check(round <= len);
        int line_len = 0;
        bool more = false;
        if (!get_line_len(buf.data() + pos, len - pos, &line_len, &more)) {
            break;
        }
        // The length counts from pos, not from the buffer's start, so its limit is what is left.
        check(line_len >= 0 && line_len <= len - pos);
        if (line_len == 0 || !more) {
            break; // a NUL: nothing more to read as text
        }
        pos += line_len;
    }
}

// Walks the buffer token by token, starting each call where the last one stopped, until the reader
// reports no more.
void words(const std::vector<char>& buf, int word_size, int mode)
{
    const int len = static_cast<int>(buf.size());
    std::vector<char> word(static_cast<size_t>(word_size));
    int pos = 0;
    for (int round = 0;; ++round) {
        check(round <= len + 1);
        // Starts below any valid position, so a reader that returns without setting it fails the
        // range check.
        int next = -1;
        const bool more = get_word(buf.data(), pos, len, word.data(), word_size, &next, mode);
        check(next >= pos && next <= len);
        check(std::strlen(word.data()) < static_cast<size_t>(word_size));
        if (!more) {
            break;
        }
        // A token cut to fit word must still be stepped over. At pos == len this cannot hold
        // together with next <= len, so there the reader has to return false.
        check(next > pos);
        pos = next;
    }
}

void params(const std::vector<char>& buf)
{
    const int len = static_cast<int>(buf.size());
    // Names that occur in real headers, and one taken from the input itself.
    std::vector<char> first(32);
    int next = 0;
    get_word(buf.data(), 0, len, first.data(), static_cast<int>(first.size()), &next, WORD_MODE_WORD);
    const char* const names[] = { "b", "server_port", "nonce", "realm", first.data() };
    for (const char* name : names) {
        // Size 1 has room for the NUL alone, so a parameter that is found must then give an empty
        // string.
        for (int value_size : { 1, 8, 128 }) {
            std::vector<char> value(static_cast<size_t>(value_size));
            if (get_param_value(buf.data(), len, name, value.data(), value_size)) {
                check(std::strlen(value.data()) < static_cast<size_t>(value_size));
            }
        }
    }
}

void base64(const std::vector<char>& buf)
{
    const int len = static_cast<int>(buf.size());
    // Four characters decode to three bytes at most, so len bytes hold any result whole, while 0
    // and 3 force the limit: 8 characters can carry 6 bytes.
    for (int out_size : { 0, 3, len }) {
        std::vector<uint8_t> out(static_cast<size_t>(out_size));
        const int n = base64_decode(buf.data(), len, out.data(), out_size);
        check(n >= -1 && n <= out_size);
    }
}

void websocket(const std::vector<char>& buf)
{
    // With half the bytes marked as received, a frame that needs more must not count as complete:
    // 2 + 8 bytes pass with 10 received, not with 5.
    for (size_t have : { buf.size(), buf.size() / 2 }) {
        std::vector<uint8_t> frame(buf.begin(), buf.end());
        WS_INFO ws {};
        ws.data = frame.data();
        ws.buf_len = static_cast<uint32_t>(frame.size());
        ws.rcv_len = static_cast<uint32_t>(have);
        if (ws_decode_data(&ws) == 1) {
            check(static_cast<uint64_t>(ws.header_len) + ws.msg_len <= have);
            check(ws.msg_len <= WS_MAXMESSAGE);
            // Only a server's frames pass: unmasked, the length in its
            // shortest form.
            check((frame[1] & 0x80) == 0);
            // A 200-byte payload must come with a 4-byte header; a 2-byte header has only seven
            // length bits, with values up to 125 as direct lengths.
            check(ws.header_len == 2 || (ws.header_len == 4 && ws.msg_len >= 126)
                || (ws.header_len == 10 && ws.msg_len > 0xFFFF));
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The cap also keeps every size within the int casts of the helpers.
    if (size > 1 << 16) {
        return 0;
    }
    const std::vector<char> buf(data, data + size);
    lines(buf);
    for (int word_size : { 1, 4, 256 }) {
        words(buf, word_size, WORD_MODE_WORD);
        words(buf, word_size, WORD_MODE_DIGITS);
    }
    params(buf);
    base64(buf);
    websocket(buf);
    return 0;
}

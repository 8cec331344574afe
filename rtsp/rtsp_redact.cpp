/*
 * Copies the text piece by piece into a new string, keeping each "inline:" and putting the
 * placeholder where the key after it stood.
 */
#include "rtsp/rtsp_redact.h"

std::string rtsp_redact_keys(std::string_view text)
{
    static constexpr std::string_view kInline = "inline:";
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    for (;;) {
        const size_t hit = text.find(kInline, pos);
        if (hit == std::string_view::npos) {
            out.append(text.substr(pos));
            return out;
        }
        const size_t key = hit + kInline.size();
        out.append(text.substr(pos, key - pos));
        size_t end = text.find_first_of("|; \t\r\n", key);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        if (end > key) {
            out.append(kRtspKeyPlaceholder);
        }
        // The delimiter is not consumed; the next round copies it with the text after it.
        pos = end;
    }
}

// The status endpoint's request reader: whatever a client sends, the answer
// is either nothing yet (incomplete) or one whole HTTP/1.1 answer, and a
// request it takes has a method made of token characters only.

#include "http/http_server.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const HttpPageHandler handler = [](const std::string& path, HttpPage& page) {
        page = { "text/plain", path };
        return path.size() < 8;
    };
    // The size limit comes from the first byte, so short inputs reach it.
    const size_t limit = size ? 16 + data[0] * 8 : 4096;
    const std::string answer = http_server_respond(in, limit, handler);
    if (!answer.empty() && answer.compare(0, 9, "HTTP/1.1 ") != 0) {
        std::abort();
    }
    HttpRequestHead head;
    if (http_server_check_request(in, limit, head) == HttpRequestState::Complete) {
        constexpr std::string_view kTokenMarks = "!#$%&'*+-.^_`|~";
        for (const char c : head.method) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && kTokenMarks.find(c) == std::string_view::npos) {
                std::abort();
            }
        }
    }
    return 0;
}

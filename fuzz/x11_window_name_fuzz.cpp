// The window properties a display hands over: the client list value and
// the window names matched against a configured name. Both arrive as
// exact-size, unterminated bytes, so a read past the length is seen.

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "capture/x11_windows.h"

namespace {

void check(bool ok)
{
    if (!ok) {
        std::abort();
    }
}

bool reference_match(std::string_view name, std::string_view wanted)
{
    if (name.size() < wanted.size()) {
        return false;
    }
    for (size_t i = 0; i < wanted.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(name[i])) != std::tolower(static_cast<unsigned char>(wanted[i]))) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    const int format = data[0];
    const size_t split = std::min<size_t>(data[1], size - 2);
    // Each part in a heap block of its exact size.
    const std::vector<char> wanted(data + 2, data + 2 + split);
    const std::vector<char> name(data + 2 + split, data + size);

    const std::string_view w(wanted.data(), wanted.size());
    const std::string_view n(name.data(), name.size());
    check(x11_window_name_matches(n, w) == reference_match(n, w));

    std::vector<xcb_window_t> ids;
    x11_client_ids(format, name.data(), name.size(), ids);
    check(ids.size() <= 100);
    check(format == 32 || ids.empty());
    check(ids.size() * sizeof(xcb_window_t) <= name.size());
    if (!ids.empty()) {
        check(std::memcmp(ids.data(), name.data(), ids.size() * sizeof(xcb_window_t)) == 0);
    }
    return 0;
}

// URL splitting, percent-decoding and credential stripping on arbitrary
// bytes, with buffers cut to exact sizes so any overflow is seen.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/url.h"

namespace {

void check(bool ok)
{
    if (!ok) {
        std::abort();
    }
}

// Five heap buffers of the given sizes; url_split fills them.
struct SplitOut {
    explicit SplitOut(size_t size) : scheme(size), user(size), pass(size), host(size), path(size) {}
    std::vector<char> scheme, user, pass, host, path;
    int port = 0;

    void split(const char* url)
    {
        url_split(url, scheme.data(), scheme.size(), user.data(), user.size(), pass.data(), pass.size(),
            host.data(), host.size(), path.data(), path.size(), &port);
        for (const auto* b : { &scheme, &user, &pass, &host, &path }) {
            check(std::strlen(b->data()) < b->size());
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* raw = reinterpret_cast<const char*>(data);

    // Decoding the raw bytes (not terminated) into the smallest allowed output.
    {
        std::vector<char> src(raw, raw + size);
        std::vector<char> dst(size + 1);
        const size_t n = url_decode(dst.data(), src.data(), size);
        check(n <= size && dst[n] == '\0');
    }

    const std::string text(raw, size);
    const char* url = text.c_str();
    const size_t len = std::strlen(url);

    // Tiny buffers cut every field; exact-size ones hold every field whole.
    const size_t small = size > 0 ? static_cast<size_t>(data[0] % 8) + 1 : 1;
    SplitOut tiny(small);
    tiny.split(url);
    SplitOut whole(len + 1);
    whole.split(url);
    check(std::strlen(whole.path.data()) <= len);

    // Stripping: cut output, and a whole output that carries no user part.
    for (size_t out_size : { size_t(1), small, len + 1 }) {
        std::vector<char> out(out_size);
        const char* res = url_strip_userinfo(url, out.data(), out.size());
        check(res == out.data() && std::strlen(res) < out_size);
    }
    std::vector<char> stripped(len + 1);
    url_strip_userinfo(url, stripped.data(), stripped.size());
    SplitOut after(len + 1);
    after.split(stripped.data());
    check(after.user[0] == '\0' && after.pass[0] == '\0');
    std::vector<char> again(len + 1);
    url_strip_userinfo(stripped.data(), again.data(), again.size());
    check(std::strcmp(again.data(), stripped.data()) == 0);
    return 0;
}

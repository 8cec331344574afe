// Splitting an rtmp:// URL into server, application and stream; see rtmp_url.h.
#include "rtmp/rtmp_url.h"

#include <charconv>

namespace {

int default_port(std::string_view scheme)
{
    // The HTTP tunnel goes where web servers listen.
    if (scheme == "rtmps" || scheme == "rtmpts") {
        return 443;
    }
    return scheme == "rtmpt" ? 80 : 1935;
}

void apply_option(std::string_view option, RtmpUrl& out)
{
    const size_t eq = option.find('=');
    if (eq == std::string_view::npos) {
        return;
    }
    const std::string_view key = option.substr(0, eq);
    const std::string value(option.substr(eq + 1));
    if (key == "app") {
        out.app = value;
    } else if (key == "playpath") {
        out.stream = value;
    } else if (key == "tcUrl") {
        out.tc_url = value;
    } else if (key == "flashVer" || key == "flashver") {
        out.flash_ver = value;
    }
}

} // namespace

bool rtmp_url_parse(std::string_view url, RtmpUrl& out)
{
    out = RtmpUrl {};
    const size_t blank = url.find(' ');
    std::string_view options = blank == std::string_view::npos ? std::string_view() : url.substr(blank + 1);
    url = url.substr(0, blank);
    const size_t colon = url.find("://");
    if (colon == std::string_view::npos || colon == 0) {
        return false;
    }
    out.scheme = std::string(url.substr(0, colon));
    out.tls = out.scheme == "rtmps";
    std::string_view rest = url.substr(colon + 3);
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    out.port = default_port(out.scheme);
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        out.host = std::string(authority.substr(1, close - 1));
        authority = authority.substr(close + 1);
    } else {
        const size_t c = authority.rfind(':');
        out.host = std::string(authority.substr(0, c));
        authority = c == std::string_view::npos ? std::string_view() : authority.substr(c);
    }
    if (!authority.empty()) {
        if (authority.front() != ':') {
            return false;
        }
        int port = 0;
        const auto digits = authority.substr(1);
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        if (ec != std::errc() || end != digits.data() + digits.size() || port <= 0 || port > 65535) {
            return false;
        }
        out.port = port;
    }
    // app[/instance]/stream: the stream keeps its query, the app does not.
    const size_t query = path.find('?');
    const std::string_view plain = path.substr(0, query);
    size_t cut = plain.find('/');
    const size_t second = cut == std::string_view::npos ? cut : plain.find('/', cut + 1);
    if (second != std::string_view::npos) {
        cut = second;
    }
    if (cut == std::string_view::npos) {
        out.app = std::string(plain);
    } else {
        out.app = std::string(path.substr(0, cut));
        out.stream = std::string(path.substr(cut + 1));
    }
    while (!options.empty()) {
        const size_t next = options.find(' ');
        apply_option(options.substr(0, next), out);
        options = next == std::string_view::npos ? std::string_view() : options.substr(next + 1);
    }
    // As players write it: always with the port.
    const bool v6 = out.host.find(':') != std::string::npos;
    if (out.tc_url.empty()) {
        out.tc_url = out.scheme + "://" + (v6 ? "[" + out.host + "]" : out.host) + ":" + std::to_string(out.port) + "/"
            + out.app;
    }
    return !out.host.empty() && !out.stream.empty();
}

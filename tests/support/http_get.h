#pragma once
// One plain HTTP/1.1 GET on a loopback port, as a scraper of the daemon's
// status endpoint does it: the request at once, the answer read until the
// daemon closes the connection (at most a few seconds).

#include <chrono>
#include <string>

namespace vxtest {

struct HttpAnswer {
    bool connected = false;
    std::string status_line;
    std::string body;
};

// `request_line` is e.g. "GET /status HTTP/1.1".
HttpAnswer http_get(int port, const std::string& request_line,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// The value of the first `"key":` in a flat JSON text: a number, true,
// false, null, or a string's body as it is written; "" when absent.
std::string json_field(const std::string& json, const std::string& key);

} // namespace vxtest

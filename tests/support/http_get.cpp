/*
 * Sends one GET through a LoopbackClient, reads the whole reply and cuts it at CRLF marks into
 * status line and body. A separate text scan then pulls single values out of a JSON body. Headers
 * are not interpreted.
 */
#include "support/http_get.h"

#include "support/loopback_client.h"

namespace vxtest {

HttpAnswer http_get(int port, const std::string& request_line, std::chrono::milliseconds timeout)
{
    HttpAnswer a;
    LoopbackClient client(port);
    if (!client.connected()) {
        return a;
    }
    a.connected = true;
    client.send_text(request_line + "\r\nHost: 127.0.0.1\r\n\r\n");
    const std::string all = client.read_all(timeout);
    a.status_line = all.substr(0, all.find("\r\n"));
    const size_t body = all.find("\r\n\r\n");
    a.body = body == std::string::npos ? "" : all.substr(body + 4);
    return a;
}

std::string json_field(const std::string& json, const std::string& key)
{
    // No space is allowed for after the colon, so `"a": 1` is not found while `"a":1` is.
    const std::string mark = "\"" + key + "\":";
    const size_t at = json.find(mark);
    if (at == std::string::npos) {
        return "";
    }
    size_t pos = at + mark.size();
    if (pos < json.size() && json[pos] == '"') {
        std::string out;
        for (++pos; pos < json.size() && json[pos] != '"'; ++pos) {
            // A backslash is dropped and the character behind it kept, so an escaped quote does
            // not end the string.
            if (json[pos] == '\\' && pos + 1 < json.size()) {
                ++pos;
            }
            out += json[pos];
        }
        return out;
    }
    const size_t end = json.find_first_of(",}]", pos);
    return json.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

} // namespace vxtest

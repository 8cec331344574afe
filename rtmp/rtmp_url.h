#pragma once
// What an rtmp:// URL names: the server, the application to connect to
// (with the tcUrl that tells it) and the stream in it.
//
//   scheme "://" host [":" port] "/" app ["/" instance] "/" stream [" " option ...]
//
// The application is the first path segment, or the first two when the path
// has more than two ("app/instance/stream"). Options after a blank, as
// "key=value", override what the URL says: app, playpath, tcUrl, flashVer.

#include <string>
#include <string_view>

struct RtmpUrl {
    std::string scheme; // "rtmp", "rtmps", ...
    std::string host;
    int port = 0;
    bool tls = false; // rtmps: TLS under RTMP
    std::string app;
    std::string tc_url;
    std::string stream;
    std::string flash_ver = "LNX 9,0,124,2";
};

// False when the URL names no host or no stream. The URL carries no user
// information (the caller strips it).
bool rtmp_url_parse(std::string_view url, RtmpUrl& out);

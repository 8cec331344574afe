#pragma once
// Which way an RTMP source URL is played: straight over TCP (rtmp://, or
// rtmps:// over our verified TLS), tunnelled over HTTP (rtmpt://, rtmpts://),
// or not at all. Every way runs our own bounded RTMP session; variants and
// URL options it does not speak are refused with the reason, never handed
// to code that would parse what the server sends without bounds.

#include <string_view>

enum class RtmpRoute { kDirect, kHttpTunnel, kRefused };

struct RtmpRouteChoice {
    RtmpRoute route = RtmpRoute::kRefused;
    // Why a refused URL is refused; "" otherwise.
    const char* why = "";
};

RtmpRouteChoice rtmp_route(std::string_view url);

#pragma once
// The status of the daemon and its pushers as an operator reads it: the
// Prometheus text format (version 0.0.4) for scrapers and JSON for scripts
// and people. Both show the same facts and never a credential.

#include "pusher/pusher_stats.h"

#include <string>
#include <string_view>
#include <vector>

struct StatusPusher {
    int number = 0;            // 1-based, the pusher's place in the configuration
    std::string name;          // "" when it has none; only characters safe in labels and markup
    PusherStatsSnapshot stats; // last_failure already free of credentials
    int source_connected = -1; // relays: 1 or 0; -1 when not known or no relay
};

struct StatusReport {
    std::string version;
    double uptime_seconds = 0;
    int pushers_configured = 0;
    std::vector<StatusPusher> pushers;
};

// Bytes that are not valid UTF-8 become U+FFFD: both formats need UTF-8,
// and a failure text may quote a file name in any encoding.
std::string status_utf8(std::string_view text);
// A label value of the text format: backslash, double quote and line feed
// escaped.
std::string status_label_escape(std::string_view text);
// A JSON string body (without the quotes).
std::string status_json_escape(std::string_view text);

std::string status_render_metrics(const StatusReport& report);
std::string status_render_json(const StatusReport& report);

constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char* kJsonContentType = "application/json";

#include "app/status_render.h"

#include <cinttypes>
#include <cstdio>

namespace {

constexpr const char* kMediumNames[kStatsMediaCount] = { "video", "audio", "metadata" };
constexpr PusherState kAllStates[kPusherStateCount] = { PusherState::Starting, PusherState::Connecting,
    PusherState::Streaming, PusherState::Waiting, PusherState::Ended, PusherState::SourceLost,
    PusherState::SourceRefused };

// Length of the valid UTF-8 sequence at the start of `s`, 0 when there is
// none (overlong forms, surrogates and values past U+10FFFF are invalid).
size_t utf8_sequence(std::string_view s)
{
    // Plain char may be signed. Without the cast, bytes from 0x80 up could turn negative and break
    // the range test and the shifts below. The caller must pass a non-empty view, as b(0) is read
    // at once.
    const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    if (c < 0x80) {
        return 1;
    }
    size_t n = 0;
    uint32_t cp = 0;
    // The high bits of the lead byte give the length, and the remaining bits start the code point.
    // A stray continuation byte such as 0x82 matches no pattern and is refused.
    if ((c & 0xE0) == 0xC0) {
        n = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (s.size() < n) {
        return 0;
    }
    for (size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xC0) != 0x80) {
            return 0;
        }
        // Each continuation byte adds six bits: E2 82 AC starts with 0x2, becomes 0x82 and ends as
        // 0x20AC.
        cp = (cp << 6) | (b(i) & 0x3F);
    }
    // Smallest code point that needs n bytes, indexed by n. C0 80 decodes to 0, which is below
    // 0x80, so it is refused as overlong.
    static constexpr uint32_t kMin[] = { 0, 0, 0x80, 0x800, 0x10000 };
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return n;
}

std::string number(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%.3f", v);
    return buf;
}

std::string number(uint64_t v) { return std::to_string(v); }

// Appends to a string it only refers to, so that string must outlive the writer. Call family()
// once before the samples of a name, and keep those samples together, as the text format expects.
class MetricWriter {
public:
    explicit MetricWriter(std::string& out)
        : out_(out)
    {
    }

    void family(const char* name, const char* type, const char* help)
    {
        out_ += "# HELP ";
        out_ += name;
        out_ += ' ';
        out_ += help;
        out_ += "\n# TYPE ";
        out_ += name;
        out_ += ' ';
        out_ += type;
        out_ += '\n';
    }

    // `labels` is the written label list without braces ("" for none).
    void sample(const char* name, const std::string& labels, const std::string& value)
    {
        out_ += name;
        if (!labels.empty()) {
            out_ += '{' + labels + '}';
        }
        out_ += ' ' + value + '\n';
    }

private:
    std::string& out_;
};

// Only the value is escaped; the name goes out as given and must already be a legal label name.
std::string label(const char* name, std::string_view value)
{
    return std::string(name) + "=\"" + status_label_escape(value) + "\"";
}

// A named pusher is known by its name, which a reload does not change; an
// unnamed one by its place.
std::string pusher_label(const StatusPusher& p)
{
    return label("pusher", p.name.empty() ? std::to_string(p.number) : p.name);
}

std::string medium_labels(const StatusPusher& p, int medium)
{
    return pusher_label(p) + "," + label("medium", kMediumNames[medium]);
}

using MediumField = uint64_t PusherMediumCounts::*;

// The member pointer selects which counter to read, so one loop serves all four per-medium
// families. A medium with no traffic still gets its sample, with value 0.
void medium_family(MetricWriter& w, const StatusReport& r, const char* name, const char* help, MediumField field)
{
    w.family(name, "counter", help);
    for (const StatusPusher& p : r.pushers) {
        for (int m = 0; m < kStatsMediaCount; ++m) {
            w.sample(name, medium_labels(p, m), number(p.stats.media[m].*field));
        }
    }
}

void json_string(std::string& out, std::string_view text)
{
    out += '"';
    out += status_json_escape(text);
    out += '"';
}

void json_pusher(std::string& out, const StatusPusher& p)
{
    const PusherStatsSnapshot& s = p.stats;
    out += "{\"pusher\":" + std::to_string(p.number);
    out += ",\"name\":";
    if (p.name.empty()) {
        out += "null";
    } else {
        json_string(out, p.name);
    }
    out += ",\"source\":";
    json_string(out, pusher_source_kind_name(s.source));
    out += ",\"state\":";
    json_string(out, pusher_state_name(s.state));
    out += ",\"state_seconds\":" + number(s.state_seconds);
    out += ",\"uptime_seconds\":" + number(s.streaming_seconds);
    out += ",\"reconnects\":" + number(s.reconnects);
    out += ",\"last_failure\":";
    if (s.last_failure[0]) {
        json_string(out, s.last_failure);
    } else {
        out += "null";
    }
    out += ",\"source_connected\":";
    out += p.source_connected < 0 ? "null" : (p.source_connected ? "true" : "false");
    out += ",\"source_reconnects\":";
    out += p.stats.source == PusherSourceKind::Relay ? number(s.source_reconnects) : "null";
    out += ",\"media\":{";
    for (int m = 0; m < kStatsMediaCount; ++m) {
        const PusherMediumCounts& c = s.media[m];
        out += m ? ",\"" : "\"";
        out += kMediumNames[m];
        out += "\":{\"frames\":" + number(c.frames) + ",\"packets\":" + number(c.packets)
            + ",\"bytes\":" + number(c.bytes) + ",\"send_errors\":" + number(c.send_errors) + "}";
    }
    out += "}}";
}

} // namespace

std::string status_utf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const size_t n = utf8_sequence(text);
        // Only one byte is dropped per replacement, so decoding resumes at the very next byte. E2
        // 82 41 gives two U+FFFD and then a readable "A".
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            text.remove_prefix(1);
        } else {
            out.append(text.substr(0, n));
            text.remove_prefix(n);
        }
    }
    return out;
}

std::string status_label_escape(std::string_view text)
{
    std::string out;
    // Comparing single bytes is enough: in valid UTF-8 the bytes of a longer sequence are all 0x80
    // or above and cannot equal a backslash, quote or line feed. Writing to a second string keeps
    // added backslashes from being escaped again.
    for (const char c : status_utf8(text)) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string status_json_escape(std::string_view text)
{
    std::string out;
    for (const char c : status_utf8(text)) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\u%04x", u);
            out += buf;
        } else {
            out += c;
        }
    }
    return out;
}

std::string status_render_metrics(const StatusReport& r)
{
    std::string out;
    MetricWriter w(out);
    w.family("voxtrel_build_info", "gauge", "The running daemon's version.");
    w.sample("voxtrel_build_info", label("version", r.version), "1");
    w.family("voxtrel_uptime_seconds", "gauge", "Seconds since the daemon started its pushers.");
    w.sample("voxtrel_uptime_seconds", "", number(r.uptime_seconds));
    w.family("voxtrel_pushers_configured", "gauge", "Pushers the configuration lists.");
    w.sample("voxtrel_pushers_configured", "", std::to_string(r.pushers_configured));

    w.family("voxtrel_pusher_info", "gauge", "Kind of source of each pusher.");
    for (const StatusPusher& p : r.pushers) {
        w.sample("voxtrel_pusher_info", pusher_label(p) + "," + label("source", pusher_source_kind_name(p.stats.source)), "1");
    }
    w.family("voxtrel_pusher_state", "gauge", "1 for the state each pusher is in, 0 for the others.");
    for (const StatusPusher& p : r.pushers) {
        for (const PusherState s : kAllStates) {
            w.sample("voxtrel_pusher_state", pusher_label(p) + "," + label("state", pusher_state_name(s)),
                s == p.stats.state ? "1" : "0");
        }
    }
    w.family("voxtrel_pusher_state_seconds", "gauge", "Seconds each pusher has been in its current state.");
    for (const StatusPusher& p : r.pushers) {
        w.sample("voxtrel_pusher_state_seconds", pusher_label(p), number(p.stats.state_seconds));
    }
    w.family("voxtrel_pusher_uptime_seconds", "gauge", "Seconds each pusher has been streaming; 0 when it is not.");
    for (const StatusPusher& p : r.pushers) {
        w.sample("voxtrel_pusher_uptime_seconds", pusher_label(p), number(p.stats.streaming_seconds));
    }
    w.family("voxtrel_pusher_reconnects_total", "counter", "Failures after which a pusher was built again.");
    for (const StatusPusher& p : r.pushers) {
        w.sample("voxtrel_pusher_reconnects_total", pusher_label(p), number(p.stats.reconnects));
    }
    w.family("voxtrel_pusher_last_failure_info", "gauge", "Why each pusher last failed, as the log says it.");
    for (const StatusPusher& p : r.pushers) {
        if (p.stats.last_failure[0]) {
            w.sample("voxtrel_pusher_last_failure_info", pusher_label(p) + "," + label("reason", p.stats.last_failure), "1");
        }
    }
    medium_family(w, r, "voxtrel_pusher_frames_sent_total", "Frames sent per medium.", &PusherMediumCounts::frames);
    medium_family(w, r, "voxtrel_pusher_packets_sent_total", "RTP packets sent per medium.", &PusherMediumCounts::packets);
    medium_family(w, r, "voxtrel_pusher_bytes_sent_total", "RTP payload bytes sent per medium.", &PusherMediumCounts::bytes);
    medium_family(w, r, "voxtrel_pusher_send_errors_total", "Frames whose sending failed, per medium.",
        &PusherMediumCounts::send_errors);
    w.family("voxtrel_pusher_source_connected", "gauge", "1 while a relay pusher's source stream is connected.");
    for (const StatusPusher& p : r.pushers) {
        if (p.source_connected >= 0) {
            w.sample("voxtrel_pusher_source_connected", pusher_label(p), p.source_connected ? "1" : "0");
        }
    }
    w.family("voxtrel_pusher_source_reconnects_total", "counter",
        "Failures of a relay pusher's source after which its client was replaced.");
    for (const StatusPusher& p : r.pushers) {
        if (p.stats.source == PusherSourceKind::Relay) {
            w.sample("voxtrel_pusher_source_reconnects_total", pusher_label(p), number(p.stats.source_reconnects));
        }
    }
    return out;
}

std::string status_render_json(const StatusReport& r)
{
    std::string out = "{\"version\":";
    json_string(out, r.version);
    out += ",\"uptime_seconds\":" + number(r.uptime_seconds);
    out += ",\"pushers_configured\":" + std::to_string(r.pushers_configured);
    out += ",\"pushers\":[";
    // The pushers keep the order of the report, and an empty list gives "[]".
    for (size_t i = 0; i < r.pushers.size(); ++i) {
        if (i) {
            out += ',';
        }
        json_pusher(out, r.pushers[i]);
    }
    out += "]}\n";
    return out;
}

#pragma once
// What a relay client tells its listener about its connection, in words
// every protocol shares, with the protocol's own event number kept beside
// them for the log. Each client lists its numbers and their meaning in one
// table (RelayEventRow) next to its maker.

#include <cstdint>
#include <span>

enum class RelayEventKind : uint8_t {
    Other,      // for the log only
    Connecting, // the client's thread started towards the source
    Connected,  // the source plays; `media` says what the client knows of it
    MediaKnown, // more of the stream became known (`media` says what)
    Resumed,    // data flows again after a time-out
    NoData,     // nothing arrived for the client's idle limit: the source is lost
    Closed,     // the stream ended after connecting
    Failed,     // the connection could not be made
    Refused,    // the source refused the credentials (a loss event follows)
};

// RelayEvent.media: what the event makes known.
enum : uint8_t {
    RELAY_KNOWS_VIDEO = 1u << 0, // the video codec (the client's video_codec())
    RELAY_KNOWS_AUDIO = 1u << 1, // the audio codec, rate and channels
    // The pictures carry no time of their own: they are stamped as they
    // arrive, which may be in bursts (Motion-JPEG cameras).
    RELAY_KNOWS_UNTIMED = 1u << 2,
};

struct RelayEvent {
    RelayEventKind kind = RelayEventKind::Other;
    uint8_t media = 0;
    // The protocol's own number, as the log shows it.
    int code = 0;

    // The connection is gone (or never came): the client must be replaced.
    constexpr bool lost() const
    {
        return kind == RelayEventKind::Failed || kind == RelayEventKind::Closed || kind == RelayEventKind::NoData;
    }
    // The client now knows more of what the stream carries.
    constexpr bool tells_media() const
    {
        return (kind == RelayEventKind::Connected || kind == RelayEventKind::MediaKnown) && media != 0;
    }
};

// One line of a protocol's event table.
struct RelayEventRow {
    int code;
    RelayEventKind kind;
    uint8_t media = 0;
};

// The event `code` stands for in a protocol's table; Other when the table
// does not list it.
constexpr RelayEvent relay_event(std::span<const RelayEventRow> table, int code)
{
    for (const RelayEventRow& row : table) {
        if (row.code == code) {
            return { row.kind, row.media, code };
        }
    }
    return { RelayEventKind::Other, 0, code };
}

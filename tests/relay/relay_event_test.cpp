// Every relay client's own event numbers and the neutral event each stands
// for: the proxy acts on the kind alone, the log still shows the number.

#include "relay/client_mjpeg.h"
#include "relay/client_rtmp.h"
#include "relay/client_rtsp.h"
#include "relay/client_srt.h"
#include "relay/relay_event.h"
#include "rtsp/rtsp_session.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace {

using K = RelayEventKind;
constexpr uint8_t kV = RELAY_KNOWS_VIDEO;
constexpr uint8_t kA = RELAY_KNOWS_AUDIO;
constexpr uint8_t kUntimed = RELAY_KNOWS_UNTIMED;

struct Protocol {
    const char* name;
    std::span<const RelayEventRow> table;
};

std::vector<Protocol> protocols()
{
    return { { "rtsp", rtsp_relay_events() }, { "mjpeg", kMjpegEvents }, { "rtmp", kRtmpEvents },
        { "srt", kSrtEvents } };
}

struct Case {
    const char* protocol;
    int code;
    RelayEventKind kind;
    uint8_t media;
    bool lost;
};

// What each number has meant to the proxy: the lost ones make it replace the
// client, the media ones make it read the client's codecs.
const Case kCases[] = {
    { "rtsp", RTSP_EVT_CLOSED, K::Closed, 0, true },
    { "rtsp", RTSP_EVT_STARTED, K::Connecting, 0, false },
    { "rtsp", RTSP_EVT_CONNECT_FAILED, K::Failed, 0, true },
    { "rtsp", RTSP_EVT_MEDIA_READY, K::Connected, kV | kA, false },
    { "rtsp", RTSP_EVT_DATA_RESUMED, K::Resumed, 0, false },
    { "rtsp", RTSP_EVT_AUTH_FAILED, K::Refused, 0, false },
    { "rtsp", RTSP_EVT_RX_IDLE, K::NoData, 0, true },
    { "mjpeg", RELAY_EVT_MJPEG_CLOSED, K::Closed, 0, true },
    { "mjpeg", RELAY_EVT_MJPEG_CONNECTING, K::Connecting, 0, false },
    { "mjpeg", RELAY_EVT_MJPEG_CONNECT_FAILED, K::Failed, 0, true },
    { "mjpeg", RELAY_EVT_MJPEG_CONNECTED, K::Connected, kV | kUntimed, false },
    { "mjpeg", RELAY_EVT_MJPEG_RESUMED, K::Resumed, 0, false },
    { "mjpeg", RELAY_EVT_MJPEG_AUTH_FAILED, K::Refused, 0, false },
    { "mjpeg", RELAY_EVT_MJPEG_NODATA, K::NoData, 0, true },
    { "rtmp", RELAY_EVT_RTMP_CLOSED, K::Closed, 0, true },
    { "rtmp", RELAY_EVT_RTMP_CONNECTING, K::Connecting, 0, false },
    { "rtmp", RELAY_EVT_RTMP_CONNECT_FAILED, K::Failed, 0, true },
    { "rtmp", RELAY_EVT_RTMP_VIDEO_INFO, K::MediaKnown, kV, false },
    { "rtmp", RELAY_EVT_RTMP_AUDIO_INFO, K::MediaKnown, kA, false },
    { "srt", RELAY_EVT_SRT_CLOSED, K::Closed, 0, true },
    { "srt", RELAY_EVT_SRT_CONNECTING, K::Connecting, 0, false },
    { "srt", RELAY_EVT_SRT_CONNECT_FAILED, K::Failed, 0, true },
    { "srt", RELAY_EVT_SRT_RESUMED, K::Resumed, 0, false },
    { "srt", RELAY_EVT_SRT_NODATA, K::NoData, 0, true },
    { "srt", RELAY_EVT_SRT_VIDEO_INFO, K::MediaKnown, kV, false },
    { "srt", RELAY_EVT_SRT_AUDIO_INFO, K::MediaKnown, kA, false },
};

TEST(RelayEvents, EachProtocolsCodeMeansOneNeutralEventAndKeepsItsNumber)
{
    std::map<std::string, size_t> listed;
    for (const Protocol& p : protocols()) {
        for (const Case& c : kCases) {
            if (p.name != std::string(c.protocol)) {
                continue;
            }
            ++listed[p.name];
            const RelayEvent e = relay_event(p.table, c.code);
            const std::string what = std::string(p.name) + " " + std::to_string(c.code);
            EXPECT_EQ(e.kind, c.kind) << what;
            EXPECT_EQ(e.media, c.media) << what;
            EXPECT_EQ(e.code, c.code) << what << ": the log shows the protocol's own number";
            EXPECT_EQ(e.lost(), c.lost) << what;
            EXPECT_EQ(e.tells_media(), c.media != 0) << what;
        }
        EXPECT_EQ(listed[p.name], p.table.size()) << p.name << ": every code of the table has a case";
    }
}

// The log line shows the number only: no number may mean two things.
TEST(RelayEvents, NoTwoProtocolsShareANumber)
{
    std::set<int> seen;
    for (const Protocol& p : protocols()) {
        for (const RelayEventRow& row : p.table) {
            EXPECT_TRUE(seen.insert(row.code).second) << p.name << " " << row.code;
        }
    }
}

TEST(RelayEvents, ANumberNoTableListsIsForTheLogOnly)
{
    const RelayEvent e = rtsp_relay_event(4);
    EXPECT_EQ(e.kind, K::Other);
    EXPECT_EQ(e.code, 4);
    EXPECT_FALSE(e.lost());
    EXPECT_FALSE(e.tells_media());
    EXPECT_EQ(mjpeg_event(RELAY_EVT_RTMP_CLOSED).kind, K::Other) << "each table reads its own numbers only";
}

} // namespace

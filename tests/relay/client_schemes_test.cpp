// The one table of relay schemes: every prefix, the family and client it
// selects, and the source classification that reads the same table.

#include "pusher/source_classify.h"
#include "relay/client_schemes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Checks which relay client a URL selects, and that is_relay_url gives the matching answer for the
// same text. Known prefixes are compared with a table of expected choices, then texts that must
// select nothing are tried, and last a scheme is registered and another one's maker replaced.
// Registration changes state shared by the whole process, so the replaced maker is put back at the
// end.
struct Case {
    const char* url;
    const char* family;
    bool late_media;
    const char* make_failed;
};

// WebSocket URLs belong to the rtsp family, and all seven RTMP variants share one family and one
// message. late_media is true for rtmp and srt and false for rtsp and http.
const Case kSchemes[] = {
    { "rtsp://cam/x", "rtsp", false, "%s, new rtsp failed\r\n" },
    { "ws://cam/x", "rtsp", false, "%s, new rtsp failed\r\n" },
    { "wss://cam:8443/x", "rtsp", false, "%s, new rtsp failed\r\n" },
    { "http://cam/video.mjpg", "http", false, "%s, new httpmjpeg failed\r\n" },
    { "https://cam/video.mjpg", "http", false, "%s, new httpmjpeg failed\r\n" },
    { "rtmp://h/app/s", "rtmp", true, "%s, new rtmp client failed\r\n" },
    { "rtmpt://h/app/s", "rtmp", true, "%s, new rtmp client failed\r\n" },
    { "rtmps://h/app/s", "rtmp", true, "%s, new rtmp client failed\r\n" },
    { "rtmpe://h/app/s", "rtmp", true, "%s, new rtmp client failed\r\n" },
    { "rtmpfp://h/app/s", "rtmp", true, "%s, new rtmp client failed\r\n" },
    { "rtmpte://h/app/s", "rtmp", true, "%s, new rtmp client failed\r\n" },
    { "rtmpts://h/app/s", "rtmp", true, "%s, new rtmp client failed\r\n" },
    { "srt://h:9000?streamid=a", "srt", true, "%s, new srt failed\r\n" },
};

TEST(RelaySchemes, EveryPrefixSelectsItsFamilyAndClientAndIsARelaySource)
{
    for (const Case& c : kSchemes) {
        const ClientChoice choice = relay_client_for(c.url);
        EXPECT_TRUE(choice.relay) << c.url;
        EXPECT_STREQ(choice.family, c.family) << c.url;
        EXPECT_NE(choice.make, nullptr) << c.url << ": every family's client is built in";
        EXPECT_EQ(choice.late_media, c.late_media) << c.url;
        EXPECT_STREQ(choice.make_failed, c.make_failed) << c.url;
        EXPECT_TRUE(is_relay_url(c.url)) << c.url << ": classification reads the same table";
    }
}

TEST(RelaySchemes, OtherTextsAreNoRelaySourceAndGetNoClient)
{
    // A prefix counts only in lower case and with its full "://": "rtsp:/cam" has one slash and is
    // refused.
    for (const char* text : { "RTSP://cam/x", "Srt://h:9000", "ftp://h/x", "clip.mp4", "rtsp:/cam", "", "videodevice" }) {
        const ClientChoice choice = relay_client_for(text);
        EXPECT_FALSE(choice.relay) << text;
        EXPECT_EQ(choice.make, nullptr) << text;
        EXPECT_FALSE(is_relay_url(text)) << text;
    }
}

// Serves only as a recognisable address: the test compares makers and does not call them.
std::unique_ptr<ProtocolClient> make_nothing(ProtocolListener&, const ClientOptions&) { return nullptr; }

// A scheme is added by its line alone: the classification follows, and the
// line's maker makes its clients.
TEST(RelaySchemes, ALineAddedForANewSchemeMakesItARelaySourceWithThatClient)
{
    const char* url = "newproto://h/x";
    // The scheme must be unknown at first, or the later success would prove nothing about
    // registering it.
    ASSERT_FALSE(is_relay_url(url));
    // Registration returns the maker that was there before, which is null for a new prefix.
    EXPECT_EQ(relay_register_client("newproto://", make_nothing), nullptr);
    EXPECT_TRUE(is_relay_url(url));
    EXPECT_EQ(relay_client_for(url).make, &make_nothing);
    EXPECT_STREQ(relay_client_for(url).make_failed, "%s, new client failed\r\n");

    // A maker set for a listed scheme replaces that line's only.
    const ClientMaker srt = relay_register_client("srt://", make_nothing);
    EXPECT_NE(srt, nullptr);
    EXPECT_EQ(relay_client_for("srt://h:1").make, &make_nothing);
    EXPECT_NE(relay_client_for("rtsp://h/x").make, &make_nothing);
    // Puts the original maker back, and the returned pointer shows that the replacement was in
    // place until now.
    EXPECT_EQ(relay_register_client("srt://", srt), &make_nothing);
    EXPECT_EQ(relay_client_for("srt://h:1").make, srt);
}

} // namespace

// A file published to a scripted RTSP server that accepts RECORD and then
// stops reading the connection: the daemon notices within seconds and
// publishes again, and a stop by signal stays quick whatever the server does.

#include "rtsp/rtsp_script_server.h"
#include "support/daemon_fixture.h"
#include "support/media_tools.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using rtsptest::Action;
using rtsptest::answer;
using rtsptest::Request;
using rtsptest::ScriptServer;

namespace {

// Small enough that an unread connection is full after a few frames.
constexpr int kServerRcvBuf = 4096;

// Accepts the publication; the connections listed in `stall` stop being
// read once RECORD is answered (1 is the first connection).
Action publish(const Request& r, int connection, std::initializer_list<int> stall)
{
    if (r.method == "OPTIONS") {
        return { answer(r, 200, "Public: OPTIONS, ANNOUNCE, SETUP, RECORD, TEARDOWN, GET_PARAMETER\r\n") };
    }
    if (r.method == "SETUP") {
        return { answer(r, 200, "Transport: " + r.header("Transport") + "\r\nSession: 5A6B7C8D;timeout=60\r\n") };
    }
    Action a { answer(r, 200, r.method == "ANNOUNCE" ? "" : "Session: 5A6B7C8D\r\n") };
    a.stop_reading = r.method == "RECORD" && std::find(stall.begin(), stall.end(), connection) != stall.end();
    return a;
}

bool pid_file_unlocked()
{
    const int fd = ::open(vxtest::daemon_pid_file().c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return true; // no file, no lock
    }
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    const bool free = fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type == F_UNLCK;
    ::close(fd);
    return free;
}

class StalledServerTest : public vxtest::DaemonFixture {
protected:
    // A clip of about 16 MB/s (lossless noise), so that the connection and
    // its buffers fill within a fraction of a second once nobody reads.
    std::string heavy_clip()
    {
        const std::string path = dir.file("noise.mp4");
        EXPECT_TRUE(vxtest::ffmpeg("-f lavfi -i testsrc2=size=640x480:rate=25,noise=alls=100:allf=t -frames:v 25 "
                                   "-g 25 -c:v libx264 -preset ultrafast -qp 0 -pix_fmt yuv420p '"
            + path + "'"));
        return path;
    }

    std::string config(const std::string& src, const std::string& url)
    {
        return "<config><log_enable>1</log_enable><log_level>1</log_level><loop_nums>-1</loop_nums>"
               "<reconn_interval>1</reconn_interval><pusher><src>"
            + src + "</src><transfer><mode>RTSP</mode><rtspurl>" + url
            + "</rtspurl></transfer><video><codec>H264</codec></video></pusher></config>";
    }

    static bool recording(ScriptServer& server, int connections)
    {
        int records = 0;
        for (const auto& r : server.requests()) {
            records += r.method == "RECORD";
        }
        return records >= connections;
    }
};

TEST_F(StalledServerTest, StopIsQuickWhenTheServerStoppedReading)
{
    const std::string clip = heavy_clip();
    ScriptServer server([&](const Request& r, int) { return publish(r, server.connections(), { 1 }); },
        rtsptest::ServerSetup { kServerRcvBuf });
    auto d = start(config(clip, server.url()));
    ASSERT_TRUE(vxtest::wait_until([&] { return recording(server, 1); }, 10s)) << log();
    // Long enough for the frames to fill everything between daemon and server.
    std::this_thread::sleep_for(1500ms);

    const auto status = d->stop(SIGTERM, 3s);
    ASSERT_TRUE(status.has_value()) << "still running 3 s after SIGTERM\n" << log();
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(pid_file_unlocked());
}

TEST_F(StalledServerTest, AServerThatStopsReadingIsLeftAndPublishedToAgain)
{
    const std::string clip = heavy_clip();
    ScriptServer server([&](const Request& r, int) { return publish(r, server.connections(), { 1 }); },
        rtsptest::ServerSetup { kServerRcvBuf });
    auto d = start(config(clip, server.url()));
    ASSERT_TRUE(vxtest::wait_until([&] { return recording(server, 1); }, 10s)) << log();

    // Well before the first keep-alive (55 s): the stall (3 s), the
    // reconnect interval (1 s) and a new set-up.
    ASSERT_TRUE(server.wait_connections(2, 9000)) << log();
    EXPECT_TRUE(vxtest::wait_until([&] { return recording(server, 2); }, 5s)) << log();
    EXPECT_NE(log().find("[ERROR] rtp_tcp_tx, no progress for 3000 ms"), std::string::npos) << log();
    EXPECT_EQ(d->stop(SIGTERM), 0);
}

} // namespace

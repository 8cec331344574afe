// Motion-JPEG cameras over HTTP(S) relayed by the real daemon: a Python
// multipart server (or ffmpeg's mpjpeg listener) feeds a relay pusher, and
// what leaves as RTP is rebuilt, compared with what the camera sent, and
// decoded.

#include "rtp/rtp_depack.h"
#include "support/outages.h"
#include "support/relay_frames.h"
#include "support/daemon_fixture.h"
#include "support/ffmpeg_recorder.h"
#include "support/media_tools.h"
#include "support/mjpeg_camera.h"
#include "support/test_util.h"
#include "support/video_wire.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using vxtest::RtpPacket;

namespace {

constexpr const char* kUser = "viewer";
constexpr const char* kPassword = "Pa55word";
constexpr const char* kWrongPassword = "Wr0ngPw";

// Reflected CRC-32 worked out bit by bit, with a start value of all ones and a final inversion, so
// no table is needed. Zero bytes of input give 0.
uint32_t crc32(const uint8_t* data, size_t size)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) {
            // The subtraction turns the low bit into a mask: 1 becomes all ones and applies the
            // polynomial, 0 becomes zero and leaves a plain shift.
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

// CRC-32 of a JPEG's entropy-coded data (behind the SOS header, before EOI),
// the part RTP/JPEG carries unchanged; the server logs the same.
uint32_t scan_crc(const std::vector<uint8_t>& jpeg)
{
    // The walk starts behind the two-byte SOI marker and steps from one marker segment to the next
    // until it meets SOS (0xDA).
    size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
        // The big-endian length counts its own two bytes but not the marker. FF E0 00 10 at offset
        // 2 gives 16, so the next marker is at 2 + 2 + 16 = 20.
        const size_t length = static_cast<size_t>(jpeg[at + 2] << 8 | jpeg[at + 3]);
        if (jpeg[at + 1] == 0xDA) {
            // EOI is cut off only when it is there, so a picture gives the same value with or
            // without it.
            size_t end = jpeg.size();
            if (end >= 2 && jpeg[end - 2] == 0xFF && jpeg[end - 1] == 0xD9) {
                end -= 2;
            }
            // An SOS header that claims to run past the data is clamped to the end, which leaves
            // an empty range instead of a negative size.
            const size_t begin = std::min(end, at + 2 + length);
            return crc32(jpeg.data() + begin, end - begin);
        }
        at += 2 + length;
    }
    // With no SOS segment, or fewer than six bytes, the whole buffer is hashed, so a damaged
    // picture still gets a value to compare.
    return crc32(jpeg.data(), jpeg.size());
}

// A test CA, a certificate it signed for localhost, and a self-signed one.
struct Certificates {
    // Fixes the file names first, then lets one shell script create the files in `dir`. The object
    // keeps paths only, so the directory has to outlive its use.
    explicit Certificates(const std::string& dir)
        : ca(dir + "/ca.pem")
        , cert(dir + "/server.pem")
        , key(dir + "/server.key")
        , self_cert(dir + "/self.pem")
        , self_key(dir + "/self.key")
    {
        const std::string d = dir;
        // Both server certificates carry these names. The self-signed one therefore matches
        // "localhost" too, and can be refused for its issuer but not for its host name.
        const std::string san = "subjectAltName=DNS:localhost,IP:127.0.0.1";
        // "set -e" ends the script at the first openssl command that fails, so `ok` is true only
        // if all the steps succeeded. Callers check it before using the paths.
        ok = vxtest::run({ "sh", "-c",
                             "set -e; cd '" + d + "';"
                             "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
                             "-subj /CN=voxtrel-test-ca 2>/dev/null;"
                             "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
                             "-subj /CN=localhost 2>/dev/null;"
                             "printf '" + san + "' > ext.cnf;"
                             "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                             "-out server.pem -days 2 -extfile ext.cnf 2>/dev/null;"
                             "openssl req -x509 -newkey rsa:2048 -nodes -keyout self.key -out self.pem -days 2 "
                             "-subj /CN=localhost -addext " + san + " 2>/dev/null" },
                 60s)
                 .status
            == 0;
    }
    bool ok = false;
    std::string ca, cert, key, self_cert, self_key;
};

// tests/peers/mjpeg_http_server.py on a free port (or the given one).
class MjpegServer {
public:
    explicit MjpegServer(const std::vector<std::string>& extra, int port = 0)
        : port_(port ? port : vxtest::free_port())
    {
        std::vector<std::string> argv { "python3", std::string(VOXTREL_SOURCE_DIR) + "/tests/peers/mjpeg_http_server.py",
            "--frames", vxtest::mjpeg_test_frames(), "--port", std::to_string(port_), "--sent", dir_.file("sent") };
        argv.insert(argv.end(), extra.begin(), extra.end());
        vxtest::Child::Options opts;
        opts.stdout_path = dir_.file("out");
        opts.stderr_path = dir_.file("out");
        child_ = std::make_unique<vxtest::Child>(argv, opts);
        ready_ = vxtest::wait_until([&] { return log().find("READY") != std::string::npos; }, 10s);
    }
    bool ready() const { return ready_; }
    int port() const { return port_; }
    std::string log() const { return vxtest::read_file(dir_.file("out")); }
    // The scan CRCs of the parts sent whole, on the connection that got most.
    std::vector<uint32_t> sent() const
    {
        std::map<int, std::vector<uint32_t>> by_conn;
        std::istringstream in(vxtest::read_file(dir_.file("sent")));
        int conn = 0;
        long seq = 0;
        unsigned long crc = 0;
        size_t size = 0;
        while (in >> conn >> seq >> crc >> size) {
            by_conn[conn].push_back(static_cast<uint32_t>(crc));
        }
        std::vector<uint32_t> best;
        for (auto& [c, crcs] : by_conn) {
            if (crcs.size() > best.size()) {
                best = crcs;
            }
        }
        return best;
    }
    int requests(const std::string& auth) const
    {
        const std::string text = log();
        int n = 0;
        for (size_t at = text.find("auth=" + auth); at != std::string::npos; at = text.find("auth=" + auth, at + 1)) {
            ++n;
        }
        return n;
    }

private:
    vxtest::TempDir dir_;
    int port_;
    bool ready_ = false;
    std::unique_ptr<vxtest::Child> child_;
};

// ffmpeg's mpjpeg listener serves one client and ends; the loop serves the
// probe first, then the stream. It sends the camera's pictures in order.
class FfmpegMjpegServer {
public:
    FfmpegMjpegServer()
        : port_(vxtest::free_port())
    {
        const std::string cmd = "trap 'kill $! 2>/dev/null; exit 0' TERM; while :; do ffmpeg -nostdin -v error -re "
                                "-stream_loop -1 -framerate 25 -i '"
            + vxtest::mjpeg_test_frames() + "/%04d.jpg' -c:v copy -f mpjpeg -content_type "
                             "'multipart/x-mixed-replace;boundary=ffmpeg' -listen 1 http://127.0.0.1:"
            + std::to_string(port_) + "/ & wait $!; done";
        vxtest::Child::Options opts;
        opts.stderr_path = dir_.file("err");
        child_ = std::make_unique<vxtest::Child>(std::vector<std::string> { "sh", "-c", cmd }, opts);
    }
    int port() const { return port_; }

private:
    vxtest::TempDir dir_;
    int port_;
    std::unique_ptr<vxtest::Child> child_;
};

// Builds a configuration with a single UDP pusher. `src` and `video` are pasted in unescaped, so
// they must already be valid XML.
std::string relay_config(const std::string& src, const std::string& video, int vport, int aport)
{
    return "<config><log_enable>1</log_enable><log_level>1</log_level><reconn_interval>1</reconn_interval>"
           "<pusher><src>"
        + src + "</src><transfer><mode>UDP</mode><ip>127.0.0.1</ip><vport>" + std::to_string(vport) + "</vport><aport>"
        + std::to_string(aport) + "</aport></transfer>" + video + "</pusher></config>";
}

// The size equals that of the pictures from frames_dir(), which is what allows passing them
// through. The H.264 element below asks for half the width and height, so that case has to scale
// as well as encode.
constexpr const char* kJpegVideo = "<video><codec>JPEG</codec><width>640</width><height>360</height></video>";
constexpr const char* kH264Video = "<video><codec>H264</codec><width>320</width><height>180</height></video>";

// Where `got` lies in `sent`: true when every picture that arrived is the
// next one the camera sent, none left out, from the first that arrived.
::testing::AssertionResult arrived_in_order(const std::vector<uint32_t>& sent, const std::vector<uint32_t>& got)
{
    // Without this check an empty `got` would match at offset 0 and a relay that sent nothing
    // would pass.
    if (got.empty()) {
        return ::testing::AssertionFailure() << "nothing arrived";
    }
    // Tries each offset at which `got` still fits. With A B C D sent, B C matches at offset 1,
    // while B D matches nowhere because C is missing. If more arrived than was sent, the loop
    // never runs and the result is a failure.
    for (size_t off = 0; off + got.size() <= sent.size(); ++off) {
        if (std::equal(got.begin(), got.end(), sent.begin() + static_cast<long>(off))) {
            return ::testing::AssertionSuccess();
        }
    }
    return ::testing::AssertionFailure() << got.size() << " pictures arrived, " << sent.size()
                                         << " were sent, and they are not a run of the sent ones";
}

class RelayMjpegTest : public vxtest::DaemonFixture {
protected:
    // GoogleTest builds a new fixture for each test, so the ports are chosen afresh each time.
    const int vport = vxtest::free_port(true);
    const int aport = vxtest::free_port(true);
};

// `userinfo` is either empty or ends in "@", since it is placed directly in front of the host
// name.
struct SourceCase {
    const char* name;
    std::vector<std::string> server; // more arguments of the server
    const char* userinfo;            // in the source URL
    bool tls;
    const char* video;               // the pusher's video element
    // GoogleTest finds this by argument lookup and prints the case name instead of the raw bytes
    // of the struct.
    friend void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }
};

class RelayMjpegSourceTest : public RelayMjpegTest, public ::testing::WithParamInterface<SourceCase> { };

// Every picture the camera sent reaches the target, whole and in order:
// passed through as RTP/JPEG when the target is JPEG at the camera's size,
// decoded and encoded to H.264 at the target's size otherwise.
TEST_P(RelayMjpegSourceTest, EveryPictureReachesTheTarget)
{
    const SourceCase& c = GetParam();
    std::unique_ptr<Certificates> certs;
    std::vector<std::string> args = c.server;
    if (c.tls) {
        certs = std::make_unique<Certificates>(dir.path());
        ASSERT_TRUE(certs->ok);
        args.insert(args.end(), { "--cert", certs->cert, "--key", certs->key });
    }
    MjpegServer server(args);
    ASSERT_TRUE(server.ready()) << server.log();
    vxtest::UdpCapture video(vport);
    const std::string url = std::string(c.tls ? "https" : "http") + "://" + c.userinfo + "localhost:"
        + std::to_string(server.port()) + "/video.mjpg";
    std::unique_ptr<vxtest::TrustedCa> trust;
    if (certs) {
        trust = std::make_unique<vxtest::TrustedCa>(certs->ca);
    }
    auto daemon = start(relay_config(url, c.video, vport, aport));
    trust.reset();
    ASSERT_TRUE(vxtest::wait_until([&] { return video.count() > 400; }, 25s)) << video.count() << "\n" << log();
    const bool pass = std::string(c.video) == kJpegVideo;
    daemon.reset();
    const std::vector<RtpPacket> packets = video.packets();
    if (pass) {
        const auto frames = vxtest::rebuild_jpeg(packets).frames;
        std::vector<uint32_t> got;
        for (const auto& f : frames) {
            got.push_back(scan_crc(f));
        }
        // The last picture may be cut by the stop.
        got.pop_back();
        EXPECT_TRUE(arrived_in_order(server.sent(), got));
        const std::string path = dir.file("relayed.mjpeg");
        std::ofstream es(path, std::ios::binary);
        for (const auto& f : frames) {
            es.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
        }
        es.close();
        const auto probe = vxtest::video_wire::probe_pictures(path, "mjpeg", 640, 360);
        EXPECT_GT(probe.frames, 20) << probe.other_output;
        EXPECT_EQ(probe.wrong_size, 0) << probe.other_output;
    } else {
        ASSERT_EQ(packets.front().pt(), 96);
        const auto frames = vxtest::rebuild_h264(packets).frames;
        const std::string path = dir.file("relayed.h264");
        std::ofstream es(path, std::ios::binary);
        for (const auto& f : frames) {
            es.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
        }
        es.close();
        const auto probe = vxtest::video_wire::probe_pictures(path, "h264", 320, 180);
        EXPECT_GT(probe.frames, 20) << probe.other_output;
        EXPECT_EQ(probe.wrong_size, 0) << probe.other_output;
    }
    EXPECT_EQ(log().find(kPassword), std::string::npos) << log();
}

// SourceCase stores a bare pointer into this string, so it has to live at namespace scope and stay
// unchanged while the tests run.
const std::string kCredentials = std::string(kUser) + ":" + kPassword + "@";

INSTANTIATE_TEST_SUITE_P(Sources, RelayMjpegSourceTest,
    ::testing::Values(SourceCase { "PartLengths", {}, "", false, kJpegVideo },
        SourceCase { "NoPartLengthsFourDashes", { "--no-length", "--boundary=--myb", "--dashes", "4" }, "", false,
            kJpegVideo },
        SourceCase { "TranscodedToH264", {}, "", false, kH264Video },
        SourceCase { "Basic", { "--auth", "basic", "--user", kUser, "--password", kPassword }, kCredentials.c_str(),
            false, kJpegVideo },
        SourceCase { "Digest", { "--auth", "digest", "--user", kUser, "--password", kPassword },
            kCredentials.c_str(), false, kJpegVideo },
        SourceCase { "HttpsWithTheTestCa", { "--no-length" }, "", true, kJpegVideo },
        // Cameras that label the stream wrongly: its first bytes tell.
        SourceCase { "LabelledOctetStream", { "--content-type", "application/octet-stream" }, "", false, kJpegVideo },
        SourceCase { "LabelledTextPlainNoPartLengths", { "--content-type", "text/plain", "--no-length" }, "", false,
            kJpegVideo },
        SourceCase { "UnlabelledBarePictures", { "--content-type", "none", "--bare" }, "", false, kJpegVideo },
        SourceCase { "UnlabelledBarePicturesToH264", { "--content-type", "none", "--bare" }, "", false, kH264Video },
        // A part states a wrong length: it is dropped (the camera does not
        // count it as sent) and the rest flow. Too large in the first part,
        // the delimiter would be lost; too small in a part the target gets
        // (the first ones go before the target is set up), a cut picture
        // would be passed on.
        SourceCase { "FirstPartLengthTooLarge", { "--first-length-delta", "9000" }, "", false, kJpegVideo },
        SourceCase { "LaterPartLengthTooLarge", { "--first-length-delta", "9000", "--wrong-part", "10" }, "", false,
            kJpegVideo },
        SourceCase { "LaterPartLengthTooSmall", { "--first-length-delta", "-4000", "--wrong-part", "10" }, "", false,
            kJpegVideo }),
    [](const auto& info) { return std::string(info.param.name); });

// ffmpeg's listener sends chunked transfer-encoding; its pictures arrive in
// the order of the camera's files.
TEST_F(RelayMjpegTest, FfmpegsChunkedStreamIsPassedThrough)
{
    FfmpegMjpegServer server;
    ASSERT_TRUE(vxtest::wait_until([&] { return vxtest::tcp_port_listening(server.port()); }, 10s));
    vxtest::UdpCapture video(vport);
    auto daemon = start(
        relay_config("http://127.0.0.1:" + std::to_string(server.port()) + "/", kJpegVideo, vport, aport));
    ASSERT_TRUE(vxtest::wait_until([&] { return video.count() > 400; }, 25s)) << video.count() << "\n" << log();
    daemon.reset();
    std::vector<uint32_t> files;
    for (int i = 1; i <= 50; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "/%04d.jpg", i);
        const std::string text = vxtest::read_file(vxtest::mjpeg_test_frames() + name);
        files.push_back(scan_crc(std::vector<uint8_t>(text.begin(), text.end())));
    }
    auto frames = vxtest::rebuild_jpeg(video.packets()).frames;
    frames.pop_back();
    ASSERT_GT(frames.size(), 20u);
    // Each picture is the file after the one before (looping).
    const auto first = std::find(files.begin(), files.end(), scan_crc(frames.front()));
    ASSERT_NE(first, files.end());
    size_t expected = static_cast<size_t>(first - files.begin());
    for (size_t i = 0; i < frames.size(); ++i, expected = (expected + 1) % files.size()) {
        ASSERT_EQ(scan_crc(frames[i]), files[expected]) << "picture " << i << " of " << frames.size();
    }
}

struct RefusalCase {
    const char* name;
    const char* auth;      // the server's scheme
    const char* self_cert; // "" or: TLS with a self-signed certificate
};

class RelayMjpegRefusalTest : public RelayMjpegTest, public ::testing::WithParamInterface<RefusalCase> { };

// Wrong credentials or an untrusted certificate: nothing is relayed, each
// attempt says why in one line, the attempts come after growing pauses, and
// no password appears anywhere.
TEST_P(RelayMjpegRefusalTest, NothingIsRelayedAndEachAttemptSaysWhy)
{
    const RefusalCase& c = GetParam();
    const bool tls = *c.self_cert != '\0';
    std::unique_ptr<Certificates> certs;
    std::vector<std::string> args { "--auth", c.auth, "--user", kUser, "--password", kPassword };
    if (tls) {
        certs = std::make_unique<Certificates>(dir.path());
        ASSERT_TRUE(certs->ok);
        args.insert(args.end(), { "--cert", certs->self_cert, "--key", certs->self_key });
    }
    MjpegServer server(args);
    ASSERT_TRUE(server.ready()) << server.log();
    vxtest::UdpCapture video(vport);
    const std::string url = std::string(tls ? "https" : "http") + "://" + kUser + ":"
        + (tls ? kPassword : kWrongPassword) + "@localhost:" + std::to_string(server.port()) + "/video.mjpg";
    std::unique_ptr<vxtest::TrustedCa> trust;
    if (certs) {
        trust = std::make_unique<vxtest::TrustedCa>(certs->ca);
    }
    auto daemon = start(relay_config(url, kJpegVideo, vport, aport));
    trust.reset();
    // Attempts at about 0, 2 and 6 s, the next at 14 s.
    std::this_thread::sleep_for(10s);
    daemon.reset();
    EXPECT_EQ(video.count(), 0u);
    const std::string text = log();
    const std::string why = tls ? "refused: self-signed certificate" : "refused the credentials of user \"viewer\"";
    int lines = 0;
    for (size_t at = text.find(why); at != std::string::npos; at = text.find(why, at + 1)) {
        ++lines;
    }
    if (tls) {
        // The probe and the stream request each say it, once an attempt.
        EXPECT_GE(lines, 3) << text;
        EXPECT_LE(lines, 8) << text;
    } else {
        // One challenge and one refused retry an attempt.
        EXPECT_GE(lines, 2) << text;
        EXPECT_LE(lines, 4) << text;
        EXPECT_EQ(server.requests("refused"), lines) << server.log();
        EXPECT_EQ(server.requests("challenge"), lines) << server.log();
    }
    for (const std::string& t : { text, out() }) {
        for (const char* secret : { kPassword, kWrongPassword }) {
            EXPECT_EQ(t.find(secret), std::string::npos) << secret << " shown in:\n" << t;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Refusals, RelayMjpegRefusalTest,
    ::testing::Values(RefusalCase { "WrongBasic", "basic", "" }, RefusalCase { "WrongDigest", "digest", "" },
        RefusalCase { "SelfSignedCertificate", "none", "self" }),
    [](const auto& info) { return std::string(info.param.name); });

// A camera that sends 8 pictures at once every 250 ms: the pictures leave
// with even stamps at the camera's mean rate, not in bursts of stamps.
TEST_F(RelayMjpegTest, ABurstyCameraGivesEvenStampsAtTheReceiver)
{
    MjpegServer server({ "--burst", "8", "--burst-period", "0.25" });
    ASSERT_TRUE(server.ready()) << server.log();
    vxtest::UdpCapture video(vport);
    auto daemon = start(relay_config(
        "http://127.0.0.1:" + std::to_string(server.port()) + "/video.mjpg", kJpegVideo, vport, aport));
    ASSERT_TRUE(vxtest::wait_until([&] { return video.count() > 100; }, 20s)) << log();
    std::this_thread::sleep_for(9s);
    daemon.reset();
    const std::vector<RtpPacket> packets = video.packets();
    ASSERT_FALSE(packets.empty());
    // The stamp of each picture (its last packet), from 3 s after the first
    // one arrived: the measured rate needs a few bursts.
    const auto settled = packets.front().at + 3s;
    std::vector<uint32_t> stamps;
    for (const RtpPacket& p : packets) {
        if (p.marker() && p.at >= settled) {
            stamps.push_back(p.ts());
        }
    }
    ASSERT_GT(stamps.size(), 150u);
    double lo = 1e9;
    double hi = 0;
    double arrival_lo = 1e9;
    double arrival_hi = 0;
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    for (const RtpPacket& p : packets) {
        if (p.marker() && p.at >= settled) {
            arrivals.push_back(p.at);
        }
    }
    for (size_t i = 1; i < stamps.size(); ++i) {
        const double step = static_cast<int32_t>(stamps[i] - stamps[i - 1]) / 90.0;
        lo = std::min(lo, step);
        hi = std::max(hi, step);
        const double gap = std::chrono::duration<double, std::milli>(arrivals[i] - arrivals[i - 1]).count();
        arrival_lo = std::min(arrival_lo, gap);
        arrival_hi = std::max(arrival_hi, gap);
    }
    // The pictures themselves still leave in bursts ...
    EXPECT_GT(arrival_hi - arrival_lo, 150.0);
    // ... but their stamps step by the mean interval, 31.25 ms.
    EXPECT_GT(lo, 31.25 - 6) << "steps " << lo << " to " << hi << " ms";
    EXPECT_LT(hi, 31.25 + 6) << "steps " << lo << " to " << hi << " ms";
}

TEST_F(RelayMjpegTest, TheOutputResumesAfterEachRestartOfTheCameraAfterAGrowingPause)
{
    // The port is chosen once and reused, because the daemon's source URL stays the same through
    // all the restarts.
    const int port = vxtest::free_port();
    auto server = std::make_unique<MjpegServer>(std::vector<std::string> {}, port);
    ASSERT_TRUE(server->ready()) << server->log();
    vxtest::UdpCapture video(vport);
    auto daemon
        = start(relay_config("http://127.0.0.1:" + std::to_string(port) + "/video.mjpg", kJpegVideo, vport, aport));
    ASSERT_TRUE(vxtest::wait_until([&] { return video.count() > 100; }, 20s)) << log();

    // Expected silence in seconds for each restart: doubling from 2 and held at 16. Pictures flow
    // between the restarts, so these values also require that a short working spell does not set
    // the pause back.
    const std::vector<double> pauses = { 2, 4, 8, 16, 16 };
    for (size_t i = 0; i < pauses.size(); ++i) {
        // The old server must be gone before the new one is built. Assigning directly would
        // construct the new one first, while the old one still held the port.
        server.reset();
        server = std::make_unique<MjpegServer>(std::vector<std::string> {}, port);
        ASSERT_TRUE(server->ready()) << "restart " << i << "\n" << server->log();
        const size_t before = video.count();
        // The 30 s limit has to exceed the longest pause of 16 s plus the time for 300 packets.
        ASSERT_TRUE(vxtest::wait_until([&] { return video.count() > before + 300; }, 30s))
            << "restart " << i << "\n" << log();
    }
    daemon.reset();

    // One second lies well below the shortest pause of 2 s and above the spacing of a running
    // stream, so five restarts split the capture into six parts.
    const auto parts = vxtest::split_at_gaps(video.packets(), 1000ms);
    ASSERT_EQ(parts.size(), pauses.size() + 1);
    // Part 0 is the stream before the first restart, which the wait above has already covered.
    for (size_t i = 1; i < parts.size(); ++i) {
        EXPECT_GT(vxtest::rebuild_jpeg(parts[i]).frames.size(), 15u) << "after restart " << i;
    }
    vxtest::expect_reconnect_gaps(vxtest::gaps_between(parts), pauses);
}

} // namespace

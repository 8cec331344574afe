// Network and text helpers: URL handling, address resolution, connect with a
// time limit, hex and case conversion, header end search, byte order.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/byte_util.h"
#include "base/net_util.h"

namespace {

// A text buffer with guard bytes on both sides, to see any write outside it.
class Guarded {
public:
    explicit Guarded(size_t size) : bytes_(size + 2 * kGuard, kFill), size_(size) {}
    char* data() { return bytes_.data() + kGuard; }
    size_t size() const { return size_; }
    std::string str() const { return std::string(bytes_.data() + kGuard); }
    bool guards_intact() const
    {
        for (size_t i = 0; i < kGuard; ++i) {
            if (bytes_[i] != kFill || bytes_[kGuard + size_ + i] != kFill) {
                return false;
            }
        }
        return true;
    }

private:
    static constexpr size_t kGuard = 16;
    static constexpr char kFill = '#';
    std::vector<char> bytes_;
    size_t size_;
};

struct SplitCase {
    const char* url;
    const char* scheme;
    const char* user;
    const char* pass;
    const char* host;
    int port;
    const char* path;
};

const SplitCase kSplitCases[] = {
    { "rtsp://u%41x:p+w@[fe80::1]:8554/live?x=1", "rtsp", "uAx", "p w", "fe80::1", 8554, "/live?x=1" },
    { "rtsp://cam/live", "rtsp", "", "", "cam", -1, "/live" },
    { "rtsp://user@cam:554", "rtsp", "", "", "cam", 554, "" },
    { "file.mp4", "", "", "", "", -1, "file.mp4" },
    { "/tmp/my file@2.mp4", "", "", "", "", -1, "/tmp/my file@2.mp4" },
    { "rtsp://a@b:c@host:10/p", "rtsp", "b", "c", "host", 10, "/p" },
    { "rtsp://u:@h/", "rtsp", "u", "", "h", -1, "/" },
    { "http://host?q=a@b", "http", "", "", "host", -1, "?q=a@b" },
    { "rtsp:", "rtsp", "", "", "", -1, "" },
    { "file:///tmp/x.mp4", "file", "", "", "", -1, "/tmp/x.mp4" },
    { "rtmp:host:1935/app", "rtmp", "", "", "host", 1935, "/app" },
    { "rtsp://h:abc/", "rtsp", "", "", "h", -1, "/" },
    { "rtsp://h:/", "rtsp", "", "", "h", -1, "/" },
    { "rtsp://h:99999999999999/", "rtsp", "", "", "h", -1, "/" },
    { "rtsp://[::1]/x", "rtsp", "", "", "::1", -1, "/x" },
    { "rtsp://[::1]x:5/", "rtsp", "", "", "::1", -1, "/" },
    { "rtsp://[::1/x", "rtsp", "", "", "[", -1, "/x" },
};

TEST(UrlSplit, SplitsTheParts)
{
    for (const auto& c : kSplitCases) {
        SCOPED_TRACE(c.url);
        char scheme[16], user[32], pass[32], host[64], path[64];
        int port = 12345;
        url_split(c.url, scheme, sizeof(scheme), user, sizeof(user), pass, sizeof(pass), host, sizeof(host),
            path, sizeof(path), &port);
        EXPECT_STREQ(scheme, c.scheme);
        EXPECT_STREQ(user, c.user);
        EXPECT_STREQ(pass, c.pass);
        EXPECT_STREQ(host, c.host);
        EXPECT_EQ(port, c.port);
        EXPECT_STREQ(path, c.path);
    }
}

TEST(UrlSplit, CutsEveryFieldToItsBuffer)
{
    const char* url = "rtspx://longuser%20name:longpassword@averylonghostname.example:8554/a/long/path?q=1";
    for (size_t size = 1; size <= 12; ++size) {
        SCOPED_TRACE(size);
        Guarded scheme(size), user(size), pass(size), host(size), path(size);
        int port = 0;
        url_split(url, scheme.data(), size, user.data(), size, pass.data(), size, host.data(), size,
            path.data(), size, &port);
        const auto cut = [size](const char* text) { return std::string(text).substr(0, size - 1); };
        EXPECT_EQ(scheme.str(), cut("rtspx"));
        EXPECT_EQ(user.str(), cut("longuser name"));
        EXPECT_EQ(pass.str(), cut("longpassword"));
        EXPECT_EQ(host.str(), cut("averylonghostname.example"));
        EXPECT_EQ(path.str(), cut("/a/long/path?q=1"));
        for (const Guarded* g : { &scheme, &user, &pass, &host, &path }) {
            EXPECT_TRUE(g->guards_intact());
        }
        EXPECT_EQ(port, 8554);
    }
}

TEST(UrlSplit, SkipsMissingBuffers)
{
    char host[16];
    int port = 0;
    url_split("rtsp://u:p@cam:554/x", nullptr, 0, nullptr, 0, nullptr, 0, host, sizeof(host), nullptr, 0, &port);
    EXPECT_STREQ(host, "cam");
    EXPECT_EQ(port, 554);
    url_split("rtsp://cam/x", nullptr, 0, nullptr, 0, nullptr, 0, host, sizeof(host), nullptr, 0, nullptr);
    EXPECT_STREQ(host, "cam");
}

TEST(UrlDecode, DecodesEscapesAndPlus)
{
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        { "%zz", "%zz" },
        { "a%2", "a%2" },
        { "100%", "100%" },
        { "%41%62c", "Abc" },
        { "a+b", "a b" },
        { "%2b", "+" },
        { "%4g", std::string("\x04g") },
        { "% 9x", std::string("\x09x") },
        { "%00x", std::string("\0x", 2) },
        { "", "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        Guarded dst(c.in.size() + 1);
        const size_t n = url_decode(dst.data(), c.in.data(), c.in.size());
        EXPECT_EQ(std::string(dst.data(), n), c.out);
        EXPECT_EQ(dst.data()[n], '\0');
        EXPECT_TRUE(dst.guards_intact());
    }
}

TEST(UrlDecode, ReadsOnlyTheGivenLength)
{
    // The escape is cut by the length: the bytes after it must not count.
    const char text[] = "ab%41";
    char dst[8];
    EXPECT_EQ(url_decode(dst, text, 4), 4u);
    EXPECT_STREQ(dst, "ab%4");
}

TEST(UrlStripUserinfo, RemovesCredentialsAndMasksPassphrasesOnly)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        { "rtsp://admin:secret@cam:554/live", "rtsp://cam:554/live" },
        { "rtsp://admin@cam/live", "rtsp://cam/live" },
        { "rtsp://a@b:c@[::1]:8554/x@y", "rtsp://[::1]:8554/x@y" },
        { "rtsp://cam/live@2", "rtsp://cam/live@2" },
        { "http://h?mail=a@b", "http://h?mail=a@b" },
        { "rtmp:u:p@h/app", "rtmp:h/app" },
        { "rtsp:@//u:p@h/x", "rtsp://h/x" },
        { "srt://u:p@h:9000?streamid=a&passphrase=s3cr3t&pbkeylen=16",
            "srt://h:9000?streamid=a&passphrase=***&pbkeylen=16" },
        { "srt://h:9000?passphrase=s3cr3t", "srt://h:9000?passphrase=***" },
        { "srt://h:9000?mypassphrase=x&streamid=passphrase=y", "srt://h:9000?mypassphrase=x&streamid=passphrase=y" },
        { "x?passphrase=:&?a:u@h", "x?passphrase=***&?a:h" },
        { "file.mp4", "file.mp4" },
        { "/media/a@b.mp4", "/media/a@b.mp4" },
        { "", "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        char out[128];
        EXPECT_STREQ(url_strip_userinfo(c.in, out, sizeof(out)), c.out);
        char user[32], pass[32];
        url_split(out, nullptr, 0, user, sizeof(user), pass, sizeof(pass), nullptr, 0, nullptr, 0, nullptr);
        EXPECT_STREQ(user, "");
        EXPECT_STREQ(pass, "");
    }
}

TEST(UrlStripUserinfo, CutsToTheBuffer)
{
    Guarded out(10);
    EXPECT_STREQ(url_strip_userinfo("rtsp://u:p@camera/live", out.data(), out.size()), "rtsp://ca");
    EXPECT_TRUE(out.guards_intact());
    EXPECT_STREQ(url_strip_userinfo("rtsp://u:p@cam", nullptr, 0), "");
    char one[1];
    EXPECT_STREQ(url_strip_userinfo("rtsp://u:p@cam", one, 1), "");
}

TEST(HexText, WritesLowerCaseDigitsWhenTheyFit)
{
    const uint8_t bytes[] = { 0x00, 0xAB, 0x7F, 0xFF };
    Guarded buf(9);
    ASSERT_TRUE(bin_to_hex_str(bytes, 4, buf.data(), 9));
    EXPECT_EQ(buf.str(), "00ab7fff");
    EXPECT_TRUE(buf.guards_intact());

    // 2 * count >= size: refused, nothing written.
    Guarded small(8);
    std::memset(small.data(), 'x', 8);
    EXPECT_FALSE(bin_to_hex_str(bytes, 4, small.data(), 8));
    EXPECT_EQ(std::string(small.data(), 8), "xxxxxxxx");
    EXPECT_FALSE(bin_to_hex_str(bytes, SIZE_MAX, small.data(), 8));
    EXPECT_FALSE(bin_to_hex_str(bytes, 0, small.data(), 0));
    EXPECT_TRUE(bin_to_hex_str(bytes, 0, small.data(), 1));
    EXPECT_STREQ(small.data(), "");
    EXPECT_TRUE(small.guards_intact());
}

TEST(CaseConversion, ConvertsInPlace)
{
    char text[] = "Content-Type: ABC/xyz 123";
    lowercase_in_place(text);
    EXPECT_STREQ(text, "content-type: abc/xyz 123");
    uppercase_in_place(text);
    EXPECT_STREQ(text, "CONTENT-TYPE: ABC/XYZ 123");
    lowercase_in_place(nullptr);
}

TEST(FindHeaderEnd, FindsTheEmptyLine)
{
    const struct {
        std::string text;
        size_t length; // 0: the whole text
        size_t expected;
    } cases[] = {
        { "RTSP/1.0 200 OK\r\n\r\nbody", 0, 19 },
        { "\r\n\r\n", 0, 4 },
        { "\r\n\r", 0, 0 },
        { "RTSP/1.0 200 OK\r\n\r\n", 18, 0 },
        { "RTSP/1.0 200 OK\r\nA: b\r\n", 0, 0 },
        { std::string("RTSP/1.0\0\r\n\r\n", 13), 0, 0 },
        { "a\r\n\r\n", 5, 5 },
        { "a\nb\n\n\r\n\r\n", 0, 9 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // An exact-size copy, so reading past the length would be seen.
        const size_t len = c.length ? c.length : c.text.size();
        std::vector<char> bytes(c.text.begin(), c.text.begin() + static_cast<long>(len));
        EXPECT_EQ(find_header_end(bytes.data(), len), c.expected);
    }
    EXPECT_EQ(find_header_end(nullptr, 10), 0u);
}

// HTTP also ends a head at a bare "\n\n", whichever of the two comes first.
TEST(FindHeaderEnd, BareNewlinesWhenAsked)
{
    const struct {
        std::string text;
        size_t expected;
    } cases[] = {
        { "HTTP/1.0 200 OK\n\nbody\r\n\r\n", 17 },
        { "HTTP/1.1 200 OK\r\n\r\nbody\n\n", 19 },
        { "A\r\n\nB", 4 },
        { "\n\n", 2 },
        { "A\nB\n", 0 },
        { std::string("A\n\0\n\n", 6), 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<char> bytes(c.text.begin(), c.text.end());
        EXPECT_EQ(find_header_end(bytes.data(), bytes.size(), true), c.expected);
        EXPECT_EQ(find_header_end(c.text.c_str(), SIZE_MAX, true), c.expected);
    }
    EXPECT_EQ(find_header_end("A\n\n", 4), 0u) << "only when asked";
}

TEST(HexDigit, ValuesOfEitherCase)
{
    const std::string digits = "0123456789abcdefABCDEF";
    const int values[] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15 };
    for (size_t i = 0; i < digits.size(); ++i) {
        EXPECT_EQ(hex_digit_value(digits[i]), values[i]) << digits[i];
    }
    for (char c : std::string("gG/:@`x \0\xff", 11)) {
        EXPECT_EQ(hex_digit_value(c), -1) << static_cast<int>(c);
    }
}

TEST(ByteOrder, ReadsAndWritesBigEndian)
{
    uint8_t buf[8] = {};
    EXPECT_EQ(wr_be16(buf, 0x1234), 2);
    EXPECT_EQ(wr_be32(buf + 2, 0x89ABCDEF), 4);
    const uint8_t expected[] = { 0x12, 0x34, 0x89, 0xAB, 0xCD, 0xEF, 0, 0 };
    EXPECT_EQ(std::memcmp(buf, expected, sizeof(buf)), 0);
    EXPECT_EQ(rd_u8(buf + 2), 0x89);
    EXPECT_EQ(rd_be16(buf), 0x1234);
    EXPECT_EQ(rd_be32(buf + 2), 0x89ABCDEFu);
    EXPECT_EQ(rd_be64(buf), 0x123489ABCDEF0000ull);
}

TEST(IpText, RecognisesNumericAddresses)
{
    const struct {
        const char* text;
        bool ip;
        bool ipv6;
    } cases[] = {
        { "127.0.0.1", true, false },
        { "::1", true, true },
        { "fe80::1", true, true },
        { "::ffff:10.0.0.1", true, true },
        { "[::1]", false, false },
        { "localhost", false, false },
        { "1.2.3", false, false },
        { "256.1.1.1", false, false },
        { "", false, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_ip_addr(c.text), c.ip);
        EXPECT_EQ(is_ipv6_addr(c.text), c.ipv6);
    }
    EXPECT_FALSE(is_ip_addr(nullptr));
}

TEST(GetSockAddr, ResolvesNumbersAndNames)
{
    HOST_ADDR a;
    std::memset(&a, 0x5A, sizeof(a));
    ASSERT_TRUE(get_sock_addr("::1", SOCK_KIND_STREAM, &a));
    EXPECT_FALSE(a.ipv4);
    EXPECT_TRUE(a.ipv6);
    EXPECT_EQ(a.addr6.sin6_family, AF_INET6);
    EXPECT_EQ(std::memcmp(&a.addr6.sin6_addr, &in6addr_loopback, sizeof(in6_addr)), 0);
    EXPECT_EQ(a.addr6.sin6_port, 0);

    ASSERT_TRUE(get_sock_addr("127.0.0.1", SOCK_KIND_DGRAM, &a));
    EXPECT_TRUE(a.ipv4);
    EXPECT_FALSE(a.ipv6);
    EXPECT_EQ(a.addr4.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(a.addr4.sin_port, 0);

    ASSERT_TRUE(get_sock_addr("localhost", SOCK_KIND_STREAM, &a));
    EXPECT_TRUE(a.ipv4 || a.ipv6);

    std::memset(&a, 0x5A, sizeof(a));
    EXPECT_FALSE(get_sock_addr("nonexistent.invalid", SOCK_KIND_STREAM, &a));
    EXPECT_FALSE(a.ipv4);
    EXPECT_FALSE(a.ipv6);
    EXPECT_FALSE(get_sock_addr("127.0.0.1", 2, &a));
    EXPECT_FALSE(get_sock_addr(nullptr, SOCK_KIND_STREAM, &a));
}

TEST(GetAddrStr, WritesNumericText)
{
    HOST_ADDR a {};
    ASSERT_TRUE(get_sock_addr("::1", SOCK_KIND_STREAM, &a));
    char buf[64] = "unchanged";
    EXPECT_STREQ(get_addr_str(reinterpret_cast<sockaddr*>(&a.addr6), buf, sizeof(buf)), "::1");
    ASSERT_TRUE(get_sock_addr("10.1.2.3", SOCK_KIND_STREAM, &a));
    EXPECT_STREQ(get_addr_str(reinterpret_cast<sockaddr*>(&a.addr4), buf, sizeof(buf)), "10.1.2.3");

    sockaddr other {};
    other.sa_family = AF_UNIX;
    std::strcpy(buf, "unchanged");
    EXPECT_STREQ(get_addr_str(&other, buf, sizeof(buf)), "unchanged");
    char small[4] = "abc";
    EXPECT_STREQ(get_addr_str(reinterpret_cast<sockaddr*>(&a.addr4), small, sizeof(small)), "abc");
}

// A listening loopback socket of the given family, closed on destruction.
class Listener {
public:
    explicit Listener(int family) : family_(family)
    {
        fd_ = socket(family, SOCK_STREAM, 0);
        if (fd_ < 0) {
            return;
        }
        sockaddr_storage ss {};
        socklen_t len = 0;
        if (family == AF_INET) {
            auto* s = reinterpret_cast<sockaddr_in*>(&ss);
            s->sin_family = AF_INET;
            s->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof(*s);
        } else {
            auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
            s->sin6_family = AF_INET6;
            s->sin6_addr = in6addr_loopback;
            len = sizeof(*s);
        }
        if (bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd_, 4) != 0) {
            close(fd_);
            fd_ = -1;
            return;
        }
        addr_len_ = sizeof(addr_);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr_), &addr_len_);
    }
    ~Listener()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const sockaddr* addr() const { return reinterpret_cast<const sockaddr*>(&addr_); }

private:
    int family_;
    int fd_ = -1;
    sockaddr_storage addr_ {};
    socklen_t addr_len_ = 0;
};

TEST(TcpConnectTimeout, ConnectsToALoopbackListener)
{
    for (int family : { AF_INET, AF_INET6 }) {
        SCOPED_TRACE(family);
        Listener l(family);
        if (!l.ok()) {
            ASSERT_EQ(family, AF_INET6) << "no IPv4 loopback";
            continue; // IPv6 may be disabled on this host
        }
        const int fd = tcp_connect_timeout(l.addr(), 2000);
        ASSERT_GT(fd, 0);
        const int peer = accept(l.fd(), nullptr, nullptr);
        EXPECT_GE(peer, 0);
        EXPECT_EQ(send(fd, "x", 1, MSG_NOSIGNAL), 1);
        char c = 0;
        EXPECT_EQ(recv(peer, &c, 1, 0), 1);
        EXPECT_EQ(c, 'x');
        close(peer);
        close(fd);
    }
}

TEST(TcpConnectTimeout, FailsOnAClosedPortAndOtherFamilies)
{
    sockaddr_storage closed {};
    {
        // A port that was just listened on and is now closed refuses.
        Listener l(AF_INET);
        ASSERT_TRUE(l.ok());
        std::memcpy(&closed, l.addr(), sizeof(sockaddr_in));
    }
    EXPECT_EQ(tcp_connect_timeout(reinterpret_cast<sockaddr*>(&closed), 2000), -1);

    sockaddr other {};
    other.sa_family = AF_UNIX;
    EXPECT_EQ(tcp_connect_timeout(&other, 100), -1);
    EXPECT_EQ(tcp_connect_timeout(nullptr, 100), -1);
}

} // namespace

// The HTTP client against small servers on loopback: answers with and
// without a body, long answers, stream answers whose bytes follow the head,
// time-outs, raw reads and shutdown, URL setup, authentication lines and
// verified TLS.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/net_buf.h"
#include "http/http_cln.h"
#include "support/log_capture.h"
#include "support/test_util.h"

namespace {

using namespace std::chrono_literals;

// One scripted connection: accepts one client, optionally runs a TLS
// handshake, reads the request head, writes the chunks (with a pause between
// them) and closes, or holds the connection until it is destroyed.
class ScriptedServer {
public:
    struct Script {
        std::vector<std::string> chunks;
        bool read_request = true;
        bool close_after = true;
        SSL_CTX* tls = nullptr;
    };

    explicit ScriptedServer(Script script)
        : script_(std::move(script))
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 1);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedServer()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    int port() const { return port_; }
    std::string request() const { return request_; }
    bool handshake_ok() const { return handshake_ok_; }

private:
    void serve()
    {
        pollfd p { fd_, POLLIN, 0 };
        if (poll(&p, 1, 5000) <= 0) {
            return;
        }
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) {
            return;
        }
        timeval tv { 5, 0 };
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        SSL* ssl = nullptr;
        if (script_.tls) {
            ssl = SSL_new(script_.tls);
            SSL_set_fd(ssl, c);
            handshake_ok_ = SSL_accept(ssl) == 1;
            if (!handshake_ok_) {
                SSL_free(ssl);
                close(c);
                return;
            }
        }
        auto rd = [&](char* b, int n) { return ssl ? SSL_read(ssl, b, n) : static_cast<int>(recv(c, b, n, 0)); };
        auto wr = [&](const std::string& s) {
            if (ssl) {
                SSL_write(ssl, s.data(), static_cast<int>(s.size()));
            } else {
                send(c, s.data(), s.size(), MSG_NOSIGNAL);
            }
        };
        if (script_.read_request) {
            char b[4096];
            while (request_.find("\r\n\r\n") == std::string::npos) {
                const int n = rd(b, sizeof b);
                if (n <= 0) {
                    break;
                }
                request_.append(b, static_cast<size_t>(n));
            }
        }
        for (size_t i = 0; i < script_.chunks.size(); ++i) {
            if (i > 0) {
                std::this_thread::sleep_for(50ms);
            }
            wr(script_.chunks[i]);
        }
        for (int i = 0; !script_.close_after && !stop_ && i < 500; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        if (ssl) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        close(c);
    }

    Script script_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_ { false };
    std::string request_;
    bool handshake_ok_ = false;
};

class HttpClnTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(sys_buf_init(16));
        ASSERT_TRUE(http_msg_buf_init(8));
    }

    // A connection to the scripted server that has sent its request.
    std::unique_ptr<HTTP_CLN> connect_to(const ScriptedServer& srv, const char* scheme = "http")
    {
        auto cln = std::make_unique<HTTP_CLN>();
        const std::string url = std::string(scheme) + "://127.0.0.1:" + std::to_string(srv.port()) + "/x";
        EXPECT_TRUE(http_cln_set_url(cln.get(), url.c_str(), nullptr, nullptr));
        EXPECT_TRUE(http_cln_connect(cln.get(), 3000, "http_test"));
        const std::string req = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        EXPECT_EQ(http_cln_tx(cln.get(), req.data(), static_cast<int>(req.size())), static_cast<int>(req.size()));
        return cln;
    }

    static std::string rest_of(HTTP_CLN* cln)
    {
        std::string out(static_cast<size_t>(http_cln_rest_len(cln)), '\0');
        out.resize(static_cast<size_t>(http_cln_take_rest(cln, reinterpret_cast<uint8_t*>(out.data()),
            static_cast<int>(out.size()))));
        return out;
    }
};

TEST_F(HttpClnTest, StreamAnswersCompleteWithTheirHeadAndKeepWhatFollows)
{
    const std::string stream_bytes("$\0\0\x04" "abcd", 8);
    struct Case {
        const char* name;
        std::string head;
        int ctt_type;
        bool stream_expected = false; // HTTP_CLN_FLAG_STREAM
    } cases[] = {
        { "tunnel, HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\n",
            HTTP_CTT_RTSP_TUNNELLED },
        { "multipart", "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=b\r\n\r\n",
            HTTP_CTT_MULTIPART },
        { "websocket upgrade", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", HTTP_CTT_NONE },
        // A camera that labels its stream wrongly, asked by a client that
        // expects a stream.
        { "octet-stream, a stream expected", "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n",
            HTTP_CTT_OCTET, true },
        { "text/plain, a stream expected", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n", HTTP_CTT_TEXT,
            true },
        { "no type, a stream expected", "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\n\r\n", HTTP_CTT_NONE, true },
    };
    for (const Case& c : cases) {
        for (const bool with_bytes : { false, true }) {
            SCOPED_TRACE(std::string(c.name) + (with_bytes ? ", stream bytes in the same write" : ""));
            ScriptedServer srv({ { c.head + (with_bytes ? stream_bytes : "") }, true, false, nullptr });
            auto cln = connect_to(srv);
            if (c.stream_expected) {
                cln->flags |= HTTP_CLN_FLAG_STREAM;
            }
            const auto t0 = std::chrono::steady_clock::now();
            ASSERT_TRUE(http_cln_rx_timeout(cln.get(), 5000));
            EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
            EXPECT_EQ(cln->rx_msg->ctt_type, c.ctt_type);
            EXPECT_EQ(cln->rx_msg->ctt_len, 0);
            http_cln_drop_answer(cln.get());
            EXPECT_EQ(cln->rx_msg, nullptr);
            EXPECT_EQ(rest_of(cln.get()), with_bytes ? stream_bytes : "");
            EXPECT_EQ(http_cln_rest_len(cln.get()), 0);
        }
    }
}

TEST_F(HttpClnTest, BodiesArriveWhole)
{
    const std::string big(5000, 'j');
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::string body;
    } cases[] = {
        { "5000 bytes in pieces", { "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: 5000\r\n\r\n",
                                      big.substr(0, 1000), big.substr(1000) },
            big },
        { "small text", { "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello" }, "hello" },
        { "no length, ends with the close", { "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<html>", "</html>" },
            "<html></html>" },
        { "jpeg without length", { "HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\n\r\n", big }, big },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer srv({ c.chunks, true, true, nullptr });
        auto cln = connect_to(srv);
        ASSERT_TRUE(http_cln_rx_timeout(cln.get(), 5000));
        EXPECT_EQ(cln->rx_msg->ctt_len, static_cast<int>(c.body.size()));
        EXPECT_EQ(std::string(http_get_body(cln->rx_msg), c.body.size()), c.body);
        EXPECT_NE(srv.request().find("GET /x HTTP/1.1"), std::string::npos);
    }
}

TEST_F(HttpClnTest, TwoAnswersInOneWriteAreReadOneAfterTheOther)
{
    ScriptedServer srv({ { "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none"
                           "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\ntwo" },
        true, false, nullptr });
    auto cln = connect_to(srv);
    ASSERT_TRUE(http_cln_rx_timeout(cln.get(), 3000));
    EXPECT_EQ(cln->rx_msg->msg_sub_type, 200);
    EXPECT_STREQ(http_get_body(cln->rx_msg), "one");
    ASSERT_TRUE(http_cln_rx_timeout(cln.get(), 3000));
    EXPECT_EQ(cln->rx_msg->msg_sub_type, 404);
    EXPECT_STREQ(http_get_body(cln->rx_msg), "two");
}

TEST_F(HttpClnTest, BadAnswersFail)
{
    struct Case {
        const char* name;
        std::string answer;
        const char* logged;
    } cases[] = {
        { "text body with a NUL", std::string("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nab\0de", 69),
            "http_msg_parse_part2=2, ctt_len=5" },
        { "length past 32 bits", "HTTP/1.1 200 OK\r\nContent-Length: 4294967306\r\n\r\nxx", "invalid Content-Length" },
        { "length beyond the bound", "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\nxx", "invalid Content-Length" },
        { "not HTTP", "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n", "http_cln_rx failed" },
        { "closed before the body", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nxx", "recv return = 0" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vxtest::LogCapture log;
        ScriptedServer srv({ { c.answer }, true, true, nullptr });
        auto cln = connect_to(srv);
        EXPECT_FALSE(http_cln_rx_timeout(cln.get(), 3000));
        EXPECT_EQ(cln->rx_msg, nullptr);
        EXPECT_TRUE(log.has(c.logged)) << log.text();
        EXPECT_TRUE(log.has("http_cln_rx_timeout, http_cln_rx failed"));
    }
}

TEST_F(HttpClnTest, SilenceEndsInATimeout)
{
    vxtest::LogCapture log;
    ScriptedServer srv({ {}, true, false, nullptr });
    auto cln = connect_to(srv);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(http_cln_rx_timeout(cln.get(), 2000));
    const auto spent = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(spent, 1900ms);
    EXPECT_LT(spent, 3500ms);
    EXPECT_TRUE(log.has("http_cln_rx_timeout, timeout!!!"));
}

TEST_F(HttpClnTest, RawReadsTellNothingYetFromClosed)
{
    ScriptedServer srv({ { "HTTP/1.0 200 OK\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\n", "stream" }, true,
        true, nullptr });
    auto cln = connect_to(srv);
    ASSERT_TRUE(http_cln_rx_timeout(cln.get(), 3000));
    char buf[64];
    EXPECT_EQ(http_cln_read(cln.get(), buf, sizeof buf), HTTP_CLN_AGAIN);
    ASSERT_EQ(http_cln_wait(cln.get(), 3000), 1);
    ASSERT_EQ(http_cln_read(cln.get(), buf, sizeof buf), 6);
    EXPECT_EQ(std::string(buf, 6), "stream");
    ASSERT_EQ(http_cln_wait(cln.get(), 3000), 1);
    EXPECT_EQ(http_cln_read(cln.get(), buf, sizeof buf), 0);
}

TEST_F(HttpClnTest, ShutdownWakesAReaderInAnotherThread)
{
    ScriptedServer srv({ {}, true, false, nullptr });
    auto cln = connect_to(srv);
    std::atomic<int> woke { -9 };
    std::thread reader([&] { woke = http_cln_wait(cln.get(), 10000); });
    std::this_thread::sleep_for(100ms);
    const auto t0 = std::chrono::steady_clock::now();
    http_cln_shutdown(cln.get());
    reader.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_EQ(woke, 1);
    char b[4];
    EXPECT_EQ(http_cln_read(cln.get(), b, sizeof b), 0);
}

TEST_F(HttpClnTest, ConnectFailureIsLoggedWithItsTag)
{
    vxtest::LogCapture log;
    const int port = vxtest::free_port();
    HTTP_CLN cln;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    ASSERT_TRUE(http_cln_set_url(&cln, url.c_str(), nullptr, nullptr));
    EXPECT_FALSE(http_cln_connect(&cln, 2000, "mjpeg_conn"));
    EXPECT_EQ(cln.cfd, 0);
    EXPECT_TRUE(log.has("mjpeg_conn, 127.0.0.1:" + std::to_string(port) + " connect failed"));
}

TEST(HttpClnUrl, UrlsFillTheRecord)
{
    struct Case {
        const char* url;
        const char* user;
        const char* pass;
        bool ok;
        const char* host;
        uint32_t port;
        const char* path;
        bool tls;
        const char* name;
        const char* pwd;
    } cases[] = {
        { "http://cam.local/video.mjpg?res=1", nullptr, nullptr, true, "cam.local", 80, "/video.mjpg?res=1", false, "", "" },
        { "HTTPS://u%40x:p%3Aw@10.0.0.1:8443/a", "given", "given", true, "10.0.0.1", 8443, "/a", true, "u@x", "p:w" },
        { "ws://127.0.0.1:8080", "me", "secret", true, "127.0.0.1", 8080, "/", false, "me", "secret" },
        { "wss://[::1]/onvif", nullptr, nullptr, true, "::1", 443, "/onvif", true, "", "" },
        { "rtsp://127.0.0.1/x", nullptr, nullptr, false, "", 0, "", false, "", "" },
        { "http:///x", nullptr, nullptr, false, "", 0, "", false, "", "" },
        { "http://h:abc/x", nullptr, nullptr, false, "", 0, "", false, "", "" },
        { "http://h:70000/x", nullptr, nullptr, false, "", 0, "", false, "", "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        HTTP_CLN cln;
        ASSERT_EQ(http_cln_set_url(&cln, c.url, c.user, c.pass), c.ok);
        if (!c.ok) {
            continue;
        }
        EXPECT_STREQ(cln.host, c.host);
        EXPECT_EQ(cln.port, c.port);
        EXPECT_STREQ(cln.url, c.path);
        EXPECT_EQ((cln.flags & HTTP_CLN_FLAG_TLS) != 0, c.tls);
        EXPECT_EQ(cln.flags & HTTP_CLN_FLAG_AUTH, 0u);
        EXPECT_STREQ(cln.auth_info.auth_name, c.name);
        EXPECT_STREQ(cln.auth_info.auth_pwd, c.pwd);
    }
}

// ---------------------------------------------------------------------------
// Authentication

std::string md5_hex(const std::string& text)
{
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), d, &n, EVP_md5(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", d[i]);
        hex += two;
    }
    return hex;
}

std::string param(const std::string& line, const std::string& name)
{
    const size_t at = line.find(" " + name + "=");
    if (at == std::string::npos) {
        return "";
    }
    size_t from = at + name.size() + 2;
    const bool quoted = line[from] == '"';
    from += quoted ? 1 : 0;
    return line.substr(from, line.find_first_of(quoted ? "\"" : ",\r", from) - from);
}

class HttpAuthTest : public HttpClnTest {
protected:
    // The connection after a 401 carrying `challenges`, credentials set.
    std::unique_ptr<HTTP_CLN> after_401(const std::string& challenges, bool* digest)
    {
        ScriptedServer srv({ { "HTTP/1.1 401 Unauthorized\r\n" + challenges + "Content-Length: 0\r\n\r\n" }, true, true,
            nullptr });
        auto cln = connect_to(srv);
        EXPECT_TRUE(http_cln_rx_timeout(cln.get(), 3000));
        *digest = http_cln_auth_set(cln.get(), "Mufasa", "Circle Of Life");
        return cln;
    }

    static std::string line(HTTP_CLN* cln, const char* method)
    {
        char buf[1024];
        const int n = http_build_auth_line(cln, method, buf, sizeof buf);
        EXPECT_EQ(n, static_cast<int>(std::strlen(buf)));
        return buf;
    }
};

TEST_F(HttpAuthTest, NoCredentialsNoLine)
{
    HTTP_CLN cln;
    char buf[64] = "x";
    EXPECT_EQ(http_build_auth_line(&cln, "GET", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
}

TEST_F(HttpAuthTest, ChallengesChooseTheScheme)
{
    struct Case {
        const char* name;
        std::string challenges;
        bool digest;
        bool basic;
    } cases[] = {
        { "basic then digest", "WWW-Authenticate: Basic realm=\"x\"\r\nWWW-Authenticate: Digest realm=\"x\", nonce=\"n\"\r\n",
            true, false },
        { "only sha-512", "WWW-Authenticate: Digest realm=\"x\", nonce=\"n\", algorithm=SHA-512\r\n", false, false },
        { "sha-512 and basic",
            "WWW-Authenticate: Digest realm=\"x\", nonce=\"n\", algorithm=SHA-512\r\nWWW-Authenticate: Basic realm=\"x\"\r\n",
            false, true },
        { "only basic", "WWW-Authenticate: Basic realm=\"x\"\r\n", false, true },
        { "digest without nonce", "WWW-Authenticate: Digest realm=\"x\"\r\n", false, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vxtest::LogCapture log;
        bool digest = false;
        auto cln = after_401(c.challenges, &digest);
        EXPECT_EQ(digest, c.digest);
        const std::string l = line(cln.get(), "GET");
        if (!l.empty()) {
            (void)http_cln_tx(cln.get(), l.data(), static_cast<int>(l.size()));
            EXPECT_EQ(log.text().find(l.substr(15, 20)), std::string::npos) << "credentials in the log";
        }
        if (c.digest) {
            EXPECT_EQ(l.rfind("Authorization: Digest username=\"Mufasa\", realm=\"x\", nonce=\"n\", uri=\"/x\", response=\"", 0), 0u) << l;
        } else if (!c.basic) {
            // No scheme we can answer safely: no credentials at all.
            EXPECT_EQ(l, "");
        } else {
            // Base64 of "Mufasa:Circle Of Life".
            EXPECT_EQ(l, "Authorization: Basic TXVmYXNhOkNpcmNsZSBPZiBMaWZl\r\n");
        }
    }
}

TEST_F(HttpAuthTest, DigestLinesCountAndComputeTheResponse)
{
    bool digest = false;
    auto cln = after_401("WWW-Authenticate: Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
                         "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"\r\n",
        &digest);
    ASSERT_TRUE(digest);
    const std::string first = line(cln.get(), "GET");
    const std::string second = line(cln.get(), "GET");
    EXPECT_EQ(param(first, "nc"), "00000001");
    EXPECT_EQ(param(second, "nc"), "00000002");
    EXPECT_NE(param(first, "cnonce"), param(second, "cnonce"));
    EXPECT_EQ(param(first, "qop"), "auth");
    EXPECT_EQ(param(first, "opaque"), "5ccc069c403ebaf9f0171e9517f40e41");
    const std::string ha1 = md5_hex("Mufasa:testrealm@host.com:Circle Of Life");
    const std::string ha2 = md5_hex("GET:/x");
    EXPECT_EQ(param(first, "response"),
        md5_hex(ha1 + ":dcd98b7102dd2f0e8b11d0f600bfb0c093:00000001:" + param(first, "cnonce") + ":auth:" + ha2));
    EXPECT_EQ(first.substr(first.size() - 2), "\r\n");
}

TEST_F(HttpAuthTest, AuthIntAloneMeansNoQop)
{
    bool digest = false;
    auto cln = after_401("WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"\r\n", &digest);
    ASSERT_TRUE(digest);
    const std::string l = line(cln.get(), "POST");
    EXPECT_EQ(l.find("qop="), std::string::npos);
    EXPECT_EQ(l.find("nc="), std::string::npos);
    EXPECT_EQ(param(l, "response"), md5_hex(md5_hex("Mufasa:r:Circle Of Life") + ":n:" + md5_hex("POST:/x")));
}

// ---------------------------------------------------------------------------
// TLS

class HttpTlsTest : public HttpClnTest {
protected:
    static void SetUpTestSuite()
    {
        HttpClnTest::SetUpTestSuite();
        dir_ = new vxtest::TempDir();
        const std::string d = dir_->path();
        const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
        vxtest::write_file(d + "/good.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n");
        vxtest::write_file(d + "/other.ext", "subjectAltName=DNS:other.example\nbasicConstraints=CA:FALSE\n");
        const std::string script = "cd " + d + " && openssl req -x509 " + ec
            + "-keyout ca.key -out ca.pem -days 2 -subj /CN=voxtrel-test-ca && "
              "for n in good other; do openssl req " + ec + "-keyout $n.key -out $n.csr -subj /CN=$n && "
              "openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile $n.ext -out $n.pem "
              "|| exit 1; done && openssl req -x509 " + ec
            + "-keyout self.key -out self.pem -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1";
        const auto r = vxtest::run({ "sh", "-c", script + " >/dev/null 2>&1" }, 30s);
        ASSERT_EQ(r.status, 0);
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
        unsetenv("SSL_CERT_FILE");
    }

    void SetUp() override { setenv("SSL_CERT_FILE", dir_->file("ca.pem").c_str(), 1); }

    static SSL_CTX* server_ctx(const std::string& name)
    {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        EXPECT_EQ(SSL_CTX_use_certificate_file(ctx, dir_->file(name + ".pem").c_str(), SSL_FILETYPE_PEM), 1);
        EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx, dir_->file(name + ".key").c_str(), SSL_FILETYPE_PEM), 1);
        return ctx;
    }

    static vxtest::TempDir* dir_;
};

vxtest::TempDir* HttpTlsTest::dir_ = nullptr;

TEST_F(HttpTlsTest, TrustedCertificateCarriesAnAnswerAndAStream)
{
    for (const char* host : { "127.0.0.1", "localhost" }) {
        SCOPED_TRACE(host);
        SSL_CTX* ctx = server_ctx("good");
        {
            ScriptedServer srv({ { "HTTP/1.0 200 OK\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\nfirst", "second" },
                true, true, ctx });
            HTTP_CLN cln;
            const std::string url = "https://" + std::string(host) + ":" + std::to_string(srv.port()) + "/x";
            ASSERT_TRUE(http_cln_set_url(&cln, url.c_str(), nullptr, nullptr));
            ASSERT_TRUE(http_cln_connect(&cln, 3000, "http_test"));
            const std::string req = "GET /x HTTP/1.1\r\n\r\n";
            ASSERT_EQ(http_cln_tx(&cln, req.data(), static_cast<int>(req.size())), static_cast<int>(req.size()));
            ASSERT_TRUE(http_cln_rx_timeout(&cln, 3000));
            EXPECT_EQ(cln.rx_msg->ctt_type, HTTP_CTT_RTSP_TUNNELLED);
            std::string got = rest_of(&cln);
            char buf[64];
            for (int i = 0; i < 100 && got.size() < 11; ++i) {
                if (http_cln_wait(&cln, 1000) != 1) {
                    continue;
                }
                const int n = http_cln_read(&cln, buf, sizeof buf);
                if (n == 0 || n == -1) {
                    break;
                }
                if (n > 0) {
                    got.append(buf, static_cast<size_t>(n));
                }
            }
            EXPECT_EQ(got, "firstsecond");
            EXPECT_TRUE(srv.handshake_ok());
        }
        SSL_CTX_free(ctx);
    }
}

TEST_F(HttpTlsTest, RefusedCertificatesSayWhy)
{
    struct Case {
        const char* name;
        const char* cert;
        const char* reason;
    } cases[] = {
        { "self-signed", "self", "self-signed certificate" },
        { "other host", "other", "IP address mismatch" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SSL_CTX* ctx = server_ctx(c.cert);
        {
            vxtest::LogCapture log;
            ScriptedServer srv({ { "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n" }, true, true, ctx });
            HTTP_CLN cln;
            const std::string url = "https://127.0.0.1:" + std::to_string(srv.port()) + "/x";
            ASSERT_TRUE(http_cln_set_url(&cln, url.c_str(), nullptr, nullptr));
            EXPECT_FALSE(http_cln_connect(&cln, 3000, "rtsp_over_http_start"));
            EXPECT_EQ(cln.cfd, 0);
            const std::string text = log.text();
            const size_t at = text.find("SSL_connect failed!");
            ASSERT_NE(at, std::string::npos) << text;
            EXPECT_EQ(text.find("SSL_connect failed!", at + 1), std::string::npos) << text;
            const std::string failed_line = text.substr(at, text.find('\n', at) - at);
            EXPECT_NE(failed_line.find(c.reason), std::string::npos) << failed_line;
            EXPECT_TRUE(log.has("rtsp_over_http_start, 127.0.0.1:" + std::to_string(srv.port()) + " connect failed"));
        }
        SSL_CTX_free(ctx);
    }
}

TEST_F(HttpTlsTest, UntrustedCaIsRefused)
{
    unsetenv("SSL_CERT_FILE");
    setenv("SSL_CERT_FILE", dir_->file("self.pem").c_str(), 1);
    SSL_CTX* ctx = server_ctx("good");
    {
        vxtest::LogCapture log;
        ScriptedServer srv({ {}, true, true, ctx });
        HTTP_CLN cln;
        const std::string url = "https://localhost:" + std::to_string(srv.port()) + "/";
        ASSERT_TRUE(http_cln_set_url(&cln, url.c_str(), nullptr, nullptr));
        EXPECT_FALSE(http_cln_connect(&cln, 3000, "mjpeg_conn"));
        EXPECT_TRUE(log.has("unable to get local issuer certificate")) << log.text();
    }
    SSL_CTX_free(ctx);
}

} // namespace

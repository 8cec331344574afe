// The small HTTP server: what it answers to each kind of request, and that
// clients which never finish their request hold neither the thread nor
// every connection.

#include "http/http_server.h"
#include "support/loopback_client.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// The content callback handed to the server. Returning false leads to a 404. It compares the whole
// path, so "/hello?x=1" can be answered with 200 only if the query has been removed before the
// call.
bool page(const std::string& path, HttpPage& out)
{
    if (path != "/hello") {
        return false;
    }
    out = { "text/plain", "hi\n" };
    return true;
}

// Without a line end, find() gives npos and substr() returns the whole text, so an empty answer
// stays empty. The tests use that to compare "no answer yet" like any other status.
std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

TEST(HttpServerRespond, AnswersByRequest)
{
    struct Case {
        std::string request;
        std::string status; // "" while incomplete
    };
    const std::string big(5000, 'a');
    const Case cases[] = {
        { "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK" },
        { "GET /hello?x=1 HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK" },
        { "GET /hello HTTP/1.1\n\n", "HTTP/1.1 200 OK" },
        { "GET /other HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found" },
        { "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found" },
        { "POST /hello HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed" },
        { "HEAD /hello HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed" },
        { "GET /hello HTTP/2.0\r\n\r\n", "HTTP/1.1 400 Bad Request" },
        { "GET hello HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request" },
        { "GET  /hello HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request" },
        { "GET /hello\r\n\r\n", "HTTP/1.1 400 Bad Request" },
        { "\r\n\r\n", "HTTP/1.1 400 Bad Request" },
        { "GET /hello HTTP/1.1\r\nno colon here\r\n\r\n", "HTTP/1.1 400 Bad Request" },
        { "G\x01T /hello HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request" },
        { std::string("G\0T /hello HTTP/1.1\r\n\r\n", 23), "HTTP/1.1 400 Bad Request" },
        { std::string("\0 /hello HTTP/1.1\r\n\r\n", 22), "HTTP/1.1 400 Bad Request" },
        { std::string("GET /hello HTTP/1.1\r\nHo\0st: x\r\n\r\n", 33), "HTTP/1.1 400 Bad Request" },
        { "GET /hel\x7flo HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request" },
        { "GET /hello HTTP/1.1\r\nX: " + big + "\r\n\r\n", "HTTP/1.1 431 Request Header Fields Too Large" },
        { "GET /" + big, "HTTP/1.1 431 Request Header Fields Too Large" },
        { "GET /hello HTTP/1.1\r\nHost: x\r\n", "" },
        { "GET /hel", "" },
        { "", "" },
    };
    for (const auto& c : cases) {
        const std::string answer = http_server_respond(c.request, 4096, page);
        EXPECT_EQ(status_line(answer), c.status) << c.request.substr(0, 60);
    }
}

TEST(HttpServerRespond, AnswerCarriesLengthTypeAndAllow)
{
    const std::string ok = http_server_respond("GET /hello HTTP/1.1\r\n\r\n", 4096, page);
    EXPECT_NE(ok.find("Content-Type: text/plain\r\n"), std::string::npos);
    // "hi\n" is 3 bytes. The next check takes the last 7 characters, 4 for the blank line and 3
    // for the body, so nothing may follow the body.
    EXPECT_NE(ok.find("Content-Length: 3\r\n"), std::string::npos);
    EXPECT_EQ(ok.substr(ok.size() - 7), "\r\n\r\nhi\n");
    // A 405 answer has to name the method that is allowed.
    const std::string denied = http_server_respond("PUT /hello HTTP/1.1\r\n\r\n", 4096, page);
    EXPECT_NE(denied.find("Allow: GET\r\n"), std::string::npos);
}

using Client = vxtest::LoopbackClient;

TEST(HttpServer, ServesWhileSlowClientsHoldConnections)
{
    HttpServerLimits limits;
    // Three connections leave exactly one free beside the two slow clients, and 1500 ms is the
    // time after which those are cut off.
    limits.max_connections = 3;
    limits.connection_ms = 1500;
    // Port 0 lets the system choose a free port, so parallel runs do not collide; the real number
    // is read from port().
    auto server = HttpServer::start("127.0.0.1", 0, page, limits);
    ASSERT_NE(server, nullptr);
    ASSERT_GT(server->port(), 0);

    // Two clients that send half a request and stop.
    Client slow1(server->port());
    Client slow2(server->port());
    // One client stops inside the request line, the other inside a header.
    slow1.send_text("GET /hel");
    slow2.send_text("GET /hello HTTP/1.1\r\nHost:");
    {
        Client c(server->port());
        ASSERT_TRUE(c.connected());
        c.send_text("GET /hello HTTP/1.1\r\n\r\n");
        // The wait is shorter than the 1500 ms the slow clients are given, so the answer has to
        // come while they still hold their connections.
        const std::string answer = c.read_all(1000ms);
        EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
        EXPECT_EQ(answer.substr(answer.size() - 3), "hi\n");
    }
    // The slow ones are cut off once their time is up.
    EXPECT_EQ(slow1.read_all(3000ms), "");
    // A request that never ends within the limit is refused, and the
    // refusal reaches the client although it is still sending.
    Client big(server->port());
    // 8005 bytes without a single line end, so the refusal has to come from the size alone.
    big.send_text("GET /" + std::string(8000, 'a'));
    EXPECT_EQ(status_line(big.read_all(2000ms)), "HTTP/1.1 431 Request Header Fields Too Large");
}

// A page too big for the socket buffers keeps a client that does not read
// in the writing phase.
bool big_page(const std::string& path, HttpPage& out)
{
    if (path == "/big") {
        out = { "text/plain", std::string(16 << 20, 'x') };
        return true;
    }
    return page(path, out);
}

TEST(HttpServer, ANewConnectionTakesTheSlotOfTheOldestHeadReader)
{
    HttpServerLimits limits;
    limits.max_connections = 2;
    limits.connection_ms = 3000;
    limits.head_ms = 3000;
    auto server = HttpServer::start("127.0.0.1", 0, page, limits);
    ASSERT_NE(server, nullptr);
    Client oldest(server->port());
    oldest.send_text("G");
    std::this_thread::sleep_for(100ms);
    Client younger(server->port());
    younger.send_text("G");
    std::this_thread::sleep_for(100ms);
    Client extra(server->port());
    extra.send_text("GET /hello HTTP/1.1\r\n\r\n");
    EXPECT_EQ(status_line(extra.read_all(1000ms)), "HTTP/1.1 200 OK");
    // The oldest went for it; the younger still holds its slot.
    EXPECT_EQ(oldest.read_all(200ms), "");
    younger.send_text("ET /hello HTTP/1.1\r\n\r\n");
    EXPECT_EQ(status_line(younger.read_all(1000ms)), "HTTP/1.1 200 OK");
}

TEST(HttpServer, ConnectionsBeyondTheLimitAreClosedWhenEverySlotIsAnswering)
{
    HttpServerLimits limits;
    limits.max_connections = 2;
    limits.connection_ms = 3000;
    auto server = HttpServer::start("127.0.0.1", 0, big_page, limits);
    ASSERT_NE(server, nullptr);
    // Two clients that ask for the big page and read none of it.
    std::vector<std::unique_ptr<Client>> busy;
    for (int i = 0; i < 2; ++i) {
        busy.push_back(std::make_unique<Client>(server->port()));
        busy.back()->send_text("GET /big HTTP/1.1\r\n\r\n");
    }
    std::this_thread::sleep_for(300ms);
    Client extra(server->port());
    extra.send_text("GET /hello HTTP/1.1\r\n\r\n");
    EXPECT_EQ(extra.read_all(1000ms), "") << "closed without an answer";
    busy.clear();
    ASSERT_TRUE(vxtest::wait_until(
        [&] {
            Client c(server->port());
            c.send_text("GET /hello HTTP/1.1\r\n\r\n");
            return status_line(c.read_all(500ms)) == "HTTP/1.1 200 OK";
        },
        3s));
}

TEST(HttpServer, AHeadNotSentWithinTheHeadTimeIsCutOff)
{
    auto server = HttpServer::start("127.0.0.1", 0, page);
    ASSERT_NE(server, nullptr);
    Client c(server->port());
    c.send_text("GET /hello HTTP/1.1\r\n");
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c.read_all(4000ms), "");
    // Closed at the head time (1 s), well before the connection's 5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

// Clients that each send a byte every half second, and connect again when
// they are cut off, as a hostile local program would.
class Dribblers {
public:
    Dribblers(int port, int count)
        : port_(port)
    {
        for (int i = 0; i < count; ++i) {
            clients_.push_back(std::make_unique<Client>(port_));
        }
        thread_ = std::thread([this] { run(); });
    }
    ~Dribblers()
    {
        stop_ = true;
        thread_.join();
    }

private:
    void run()
    {
        const std::string request = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
        std::vector<size_t> sent(clients_.size(), 0);
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (!stop_ && std::chrono::steady_clock::now() < until) {
            for (size_t i = 0; i < clients_.size(); ++i) {
                if (!clients_[i]->alive()) {
                    clients_[i] = std::make_unique<Client>(port_);
                    sent[i] = 0;
                }
                clients_[i]->send_text(request.substr(sent[i] % (request.size() - 2), 1));
                ++sent[i];
            }
            std::this_thread::sleep_for(500ms);
        }
    }

    const int port_;
    std::vector<std::unique_ptr<Client>> clients_;
    std::atomic<bool> stop_ { false };
    std::thread thread_;
};

TEST(HttpServer, DribblingClientsDoNotKeepAScraperOut)
{
    auto server = HttpServer::start("127.0.0.1", 0, page);
    ASSERT_NE(server, nullptr);
    Dribblers dribblers(server->port(), 16);
    std::this_thread::sleep_for(1500ms);
    constexpr int kScrapes = 40;
    int failures = 0;
    for (int i = 0; i < kScrapes; ++i) {
        Client c(server->port());
        c.send_text("GET /hello HTTP/1.1\r\n\r\n");
        if (status_line(c.read_all(1000ms)) != "HTTP/1.1 200 OK") {
            ++failures;
        }
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_LE(failures, 2) << "of " << kScrapes;
}

TEST(HttpServer, StopsAndFreesThePort)
{
    auto server = HttpServer::start("127.0.0.1", 0, page);
    ASSERT_NE(server, nullptr);
    const int port = server->port();
    Client holding(port);
    // The unfinished request keeps a connection open during the shutdown, which must not wait for
    // it indefinitely.
    holding.send_text("GET /");
    const auto t0 = std::chrono::steady_clock::now();
    server.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    // With the listening socket gone, connecting to the old port is refused.
    EXPECT_FALSE(Client(port).connected());
    // Five groups of digits are not an IPv4 address; a failed start is reported as null.
    EXPECT_EQ(HttpServer::start("127.0.0.1.5", 0, page), nullptr);
}

} // namespace

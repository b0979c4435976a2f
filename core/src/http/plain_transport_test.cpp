// The plain-http transport: how it reads responses, and what it sends.
#include "http/plain_transport.hpp"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/loopback_server.hpp"
#include "util/syscalls.hpp"

namespace orvik::http {
namespace {

using namespace std::chrono_literals;
using test::LoopbackServer;
using test::ScriptedResponse;

// Plays a script on 127.0.0.1: for each connection in turn, answers each request read
// with the next reply; an empty reply closes without answering. Records what came in.
class RawServer {
public:
    // The outer vector holds one entry per connection, the inner one the replies for it in order.
    // Binding to port 0 lets the kernel pick a free port, which getsockname reads back. The socket
    // listens before the thread starts, so a client that connects early waits in the backlog and
    // is not refused.
    explicit RawServer(std::vector<std::vector<std::string>> connections) : script_(std::move(connections)) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listen_, 8);
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &length);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    // Shutting down the listening socket wakes a thread blocked in accept4, which then fails and
    // ends run(). The join comes before the close so that the thread cannot use the descriptor
    // number after it has been given up.
    ~RawServer() {
        ::shutdown(listen_, SHUT_RDWR);
        thread_.join();
        ::close(listen_);
    }
    std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
    // Returns a copy under the lock, because run() may be appending from its own thread. A request
    // is recorded before its reply is sent, so a client that holds the answer will find its
    // request here.
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    // A request head and a body of its Content-Length, or empty once the client is gone.
    static std::string read_request(int fd) {
        std::string in;
        char buffer[4096];
        // The full length is unknown until the blank line arrives, so npos keeps the loop reading.
        // After that it is the head, its four closing bytes and the Content-Length: a PUT of "xy"
        // wants two bytes past the blank line.
        std::size_t want = std::string::npos;
        while (in.size() < want) {
            pollfd p{fd, POLLIN, 0};
            // A silent client counts as gone after five seconds, so the join in the destructor is
            // not held up for good by a connection left idle.
            if (::poll(&p, 1, 5000) <= 0) return {};
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return {};
            in.append(buffer, std::size_t(n));
            const auto end = in.find("\r\n\r\n");
            if (want == std::string::npos && end != std::string::npos) {
                // The name is matched in exactly this spelling. A match past the end of the head
                // belongs to the body and is ignored, and npos also fails the comparison, so both
                // give a body of length 0.
                const auto at = in.find("Content-Length: ");
                want = end + 4 + (at < end ? std::stoul(in.substr(at + 16)) : 0);
            }
        }
        return in;
    }
    // Connections are served strictly one after another: the next is accepted only once the
    // current one has used up its replies, met an empty reply or lost its client. Each of these
    // closes the socket, so a script's last reply is followed by the end of the connection.
    void run() {
        for (const auto& replies : script_) {
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            for (const auto& reply : replies) {
                std::string request = read_request(fd);
                if (request.empty()) break;
                {
                    // The request is stored before the empty-reply check, so one that is dropped
                    // without an answer still counts in requests().
                    std::lock_guard lock(mutex_);
                    requests_.push_back(std::move(request));
                }
                if (reply.empty()) break;
                ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
            ::close(fd);
        }
    }

    std::vector<std::vector<std::string>> script_;
    int listen_ = -1;
    std::uint16_t port_ = 0;
    // Guards requests_ alone; script_ is not changed after construction, and the thread is its
    // only reader.
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// The length lets a client find the end of the body without waiting for a close, which is what
// makes the connection fit to be kept.
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// The bytes libcurl writes for the same requests (checked against it once), so servers see no change.
TEST(PlainTransport, SendsWhatLibcurlWouldSend) {
    struct Case {
        const char* method;
        std::string body;
        std::vector<Header> headers;
        std::string expected;  // after the request line's target; the Host line is checked apart
    };
    // The rows fix the less obvious rules. An empty header value is sent with no space after the
    // colon, and the caller's Accept replaces the default one. An empty POST still carries a
    // length of 0 and a form content type, while a PUT with a body gets no content type of its
    // own. A HEAD request drops its body.
    const Case cases[] = {
        {"GET", "", {{"X-Req", "v"}, {"X-Empty", ""}}, "Accept: */*\r\nX-Req: v\r\nX-Empty:\r\n\r\n"},
        {"POST", "abc", {{"Content-Type", "application/json"}},
         "Accept: */*\r\nContent-Type: application/json\r\nContent-Length: 3\r\n\r\nabc"},
        {"POST", "", {}, "Accept: */*\r\nContent-Length: 0\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n"},
        {"PUT", "xy", {{"Accept", "text/plain"}}, "Accept: text/plain\r\nContent-Length: 2\r\n\r\nxy"},
        {"DELETE", "", {}, "Accept: */*\r\n\r\n"},
        {"HEAD", "ignored", {}, "Accept: */*\r\n\r\n"},
    };
    for (const auto& c : cases) {
        // The HEAD reply announces two bytes but sends none, as HTTP demands. A client that waited
        // for them would fail the empty-body check below.
        RawServer server({{c.method == std::string("HEAD") ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n" : kOk}});
        Request request;
        request.method = c.method;
        request.url = server.url("/p?q");
        request.body = c.body;
        request.headers = c.headers;
        // The Client is a temporary that is gone after this statement, so the body read below also
        // shows that a response outlives the client that made it.
        auto response = Client().send(request);
        ASSERT_TRUE(response) << response.error().message;
        EXPECT_EQ(response->read_all().value(), c.method == std::string("HEAD") ? "" : "ok");
        ASSERT_EQ(server.requests().size(), 1u);
        const auto port = server.url("").substr(std::string("http://").size());
        EXPECT_EQ(server.requests()[0], fmt::format("{} /p?q HTTP/1.1\r\nHost: {}\r\n", c.method, port) + c.expected);
    }
}

TEST(PlainTransport, MalformedResponsesAreDecodeErrors) {
    // A broken status line comes before there is any response to hand out, so the error must come
    // from send() itself.
    RawServer status({{"HTTP/1.1 2xx\r\n\r\n"}});
    auto bad_status = Client().send([&] {
        Request r;
        r.url = status.url("/");
        return r;
    }());
    ASSERT_FALSE(bad_status);
    EXPECT_EQ(bad_status.error().kind, Error::Kind::Decode);
    EXPECT_EQ(bad_status.error().message, "invalid response: malformed status line");

    // The first chunk is sound and the second size line is not hexadecimal. Both may arrive in one
    // read, yet "ok" must be delivered first and the error only by the following call.
    RawServer chunks({{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\nnope\r\n"}});
    Request r;
    r.url = chunks.url("/");
    auto response = Client().send(r);
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->next_chunk().value(), "ok");
    auto end = response->next_chunk();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind, Error::Kind::Decode);
    EXPECT_EQ(end.error().message,
              "error decoding response body: Illegal or missing hexadecimal sequence in chunked-encoding");
}

// A kept connection the server has dropped is not an error: the request goes again on a new one.
// So does one it drops when the request arrives, but only once, and never after a byte of answer.
TEST(PlainTransport, RetriesAKeptConnectionThatDiedOnceOnANewOne) {
    // Trace of the script: request 1 is answered on the first connection and request 2 is dropped
    // there, then request 2 is repeated and answered on the second connection. Request 3 reuses
    // that one and gets one byte of the two promised. That makes four recorded requests; a fifth
    // would mean the partial answer had been retried.
    RawServer server({{kOk, ""}, {kOk, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\no"}});
    Client client;
    Request r;
    r.url = server.url("/");
    for (int i = 0; i < 2; ++i) {
        auto response = client.send(r);
        ASSERT_TRUE(response) << i << ": " << response.error().message;
        EXPECT_EQ(response->read_all().value(), "ok");
    }
    // The headers arrived whole, so send() succeeds and the shortfall shows only when the body is
    // read.
    auto partial = client.send(r);
    ASSERT_TRUE(partial) << partial.error().message;
    auto body = partial->read_all();
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().kind, Error::Kind::Receive);
    EXPECT_EQ(body.error().message, "error reading response body: transfer closed with 1 bytes remaining to read");
    EXPECT_EQ(server.requests().size(), 4u);
}

TEST(PlainTransport, ConnectionCloseIsHonoured) {
    LoopbackServer server;
    server.set_handler([](const test::RecordedRequest&) {
        return ScriptedResponse::text(200, "x").header("Connection", "close");
    });
    Client client;
    Request r;
    r.url = server.url("/");
    // Both requests go through one client, so a connection wrongly kept after the first would be
    // open to reuse by the second.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(client.send(r).value().read_all().value(), "x");
    EXPECT_EQ(server.connections_accepted(), 2u);
}

TEST(PlainTransport, RedirectsChangeTheMethodAsLibcurlDoes) {
    LoopbackServer server;
    // The status to answer with is taken from the path: "/to/303" without its first four
    // characters is "303".
    server.set_handler([](const test::RecordedRequest& r) {
        if (r.target.starts_with("/to/")) {
            return ScriptedResponse::text(std::stoi(r.target.substr(4)), "").header("Location", "/landed");
        }
        return ScriptedResponse::text(200, "landed");
    });
    struct Case {
        const char* method;
        int status;
        const char* then_method;
        const char* then_body;
    };
    // A 301, 302 or 303 drops the body, and turns a POST into a GET while PUT and DELETE keep
    // their method. A 307 or 308 repeats both method and body.
    const Case cases[] = {
        {"POST", 301, "GET", ""}, {"POST", 302, "GET", ""}, {"POST", 303, "GET", ""},   {"POST", 307, "POST", "b"},
        {"PUT", 302, "PUT", ""},  {"DELETE", 303, "DELETE", ""}, {"PUT", 308, "PUT", "b"},
    };
    for (const auto& c : cases) {
        // The server is shared by all rows, so each one counts from here: index before is the
        // original request and before + 1 the one that followed the redirect.
        const std::size_t before = server.request_count();
        Request r;
        r.method = c.method;
        r.body = "b";
        r.url = server.url("/to/" + std::to_string(c.status));
        auto response = Client().send(r);
        ASSERT_TRUE(response) << response.error().message;
        EXPECT_EQ(response->read_all().value(), "landed");
        ASSERT_EQ(server.request_count(), before + 2);
        const auto then = server.requests()[before + 1];
        EXPECT_EQ(then.method, c.then_method) << c.method << " " << c.status;
        EXPECT_EQ(then.body, c.then_body) << c.method << " " << c.status;
        // Where the body was dropped the header must be missing altogether, not sent as a length
        // of 0.
        EXPECT_EQ(then.header("Content-Length").has_value(), *c.then_body != 0) << c.method << " " << c.status;
    }
}

TEST(PlainTransport, RedirectBudgetAndHandOverToLibcurl) {
    LoopbackServer server;
    const std::string port = std::to_string(server.port());
    server.set_handler([&](const test::RecordedRequest& r) {
        if (r.target == "/loop") return ScriptedResponse::text(302, "").header("Location", "/loop");
        // A spelling of the address only libcurl reads: the rest of the way goes through it.
        if (r.target == "/odd") return ScriptedResponse::text(302, "").header("Location", "http://127.0.0.01:" + port + "/x");
        if (r.target == "/x") return ScriptedResponse::text(302, "").header("Location", "/y");
        return ScriptedResponse::text(200, "there");
    });
    Request loop;
    loop.url = server.url("/loop");
    // The first request is not a redirect, so a budget of 2 allows three requests; the third 302
    // is the one that fails.
    loop.max_redirects = 2;
    auto looped = Client().send(loop);
    ASSERT_FALSE(looped);
    EXPECT_EQ(looped.error().kind, Error::Kind::Redirect);
    EXPECT_EQ(looped.error().message, "error following redirect: Maximum (2) redirects followed");
    EXPECT_EQ(server.request_count(), 3u);

    Request odd;
    odd.url = server.url("/odd");
    std::vector<std::string> hops;
    // The callback allows every peer by returning nullopt and notes the URL. The list checked
    // below shows that it is asked for hops on both sides of the hand-over, and that /x is
    // reported with the address in its usual spelling.
    odd.check_peer = [&](const Peer& peer) -> std::optional<std::string> {
        hops.emplace_back(peer.url);
        return std::nullopt;
    };
    auto handed = Client().send(odd);
    ASSERT_TRUE(handed) << handed.error().message;
    EXPECT_EQ(handed->read_all().value(), "there");
    EXPECT_EQ(handed->effective_url(), server.url("/y"));
    EXPECT_EQ(hops, (std::vector<std::string>{server.url("/odd"), server.url("/x"), server.url("/y")}));

    // The step from /odd to /x uses up the single redirect, so /x to /y must fail. This holds only
    // if the count is carried over to libcurl and not started afresh there.
    odd.max_redirects = 1;
    auto short_budget = Client().send(odd);
    ASSERT_FALSE(short_budget);
    EXPECT_EQ(short_budget.error().kind, Error::Kind::Redirect);
}

TEST(PlainTransport, SystemCallFailuresEndInTheirErrors) {
    LoopbackServer server;
    server.enqueue(ScriptedResponse::text(200, "ok"));
    Request r;
    r.url = server.url("/");
    {
        // An interrupted poll has to be tried again, not reported, and three in a row must not use
        // up the patience of the request. The block keeps this setting from reaching the later
        // part of the test.
        util::sys::FailNext interrupted(util::sys::Call::Poll, EINTR, 3);
        auto response = Client().send(r);
        ASSERT_TRUE(response) << response.error().message;
        EXPECT_EQ(response->read_all().value(), "ok");
    }

    std::vector<std::string> parts = {"first", "second"};
    ScriptedResponse paced;
    for (auto& p : parts) paced.pieces.push_back({p});
    paced.framing = test::Framing::Chunked;
    // The pause keeps the second piece from arriving together with the first, so the next call has
    // to read from the socket and meets the failure set up below.
    server.enqueue(paced.paced(100ms));
    auto response = Client().send(r);
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->next_chunk().value(), "first");
    util::sys::FailNext reset(util::sys::Call::Read, ECONNRESET);
    auto failed = response->next_chunk();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, Error::Kind::Receive);
    EXPECT_EQ(failed.error().message, "error reading response body: Recv failure: Connection reset by peer");
    // A failed body must go on failing: nullopt here would look like a normal end and pass off a
    // cut body as a whole one.
    EXPECT_EQ(response->next_chunk().error().kind, Error::Kind::Receive) << "the connection is gone for good";
}

// The point of the transport: a plain request never opens libcurl. Its own process, as tests before it may have.
TEST(PlainTransportDeathTest, APlainRequestNeverLoadsLibcurl) {
    // In this style the child starts the test binary anew and runs only this test, so a libcurl
    // loaded by earlier tests is not inherited.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // RTLD_NOLOAD gives a handle only for a library that is already in the process, so a null
    // result proves that the request did not load it. The child exits with 0 only if that holds
    // and the body was right.
    EXPECT_EXIT(
        {
            bool ok = false;
            {
                // Stopped before the exit, which would leave its threads running.
                LoopbackServer server;
                server.enqueue(ScriptedResponse::text(200, "ok"));
                Request r;
                r.url = server.url("/");
                ok = Client().send(r).value().read_all().value() == "ok";
            }
            std::exit(ok && !::dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvik::http

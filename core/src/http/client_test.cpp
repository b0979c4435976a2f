// The HTTP client against the loopback server: framing, pulling, cancellation, limits.
#include "http/client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/provider.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include "curl/openssl.hpp"
#include "support/held_port.hpp"
#include "support/loopback_server.hpp"
#include "support/prompt_bound.hpp"
#include "support/openssl_config.hpp"
#include "support/prerequisites.hpp"
#include "support/temp_dir.hpp"

namespace orvik::http {
namespace {

using namespace std::chrono_literals;
using test::BodyPiece;
using test::Ending;
using test::Framing;
using test::HeldPort;
using test::LoopbackServer;
using test::ScriptedResponse;

// Every field but the URL keeps its `Request` default, which is how the first test can expect a
// GET without setting a method.
Request to(std::string url) {
    Request r;
    r.url = std::move(url);
    return r;
}

// Works on its own copy, so the caller's request stays as it was and calls can be nested. The
// header is appended: a name already present gets a second entry, not a new value.
Request with_header(Request r, std::string name, std::string value) {
    r.headers.push_back({std::move(name), std::move(value)});
    return r;
}

// Each string becomes one body piece of its own, in order. Pacing and the way the body ends stay
// at their defaults, so tests that need them chain `paced()` or `ended()` onto the result.
ScriptedResponse pieces(std::vector<std::string> parts, Framing framing) {
    ScriptedResponse r;
    for (auto& p : parts) r.pieces.push_back({std::move(p)});
    r.framing = framing;
    return r;
}

TEST(HttpClient, GetReturnsStatusHeadersAndBody) {
    LoopbackServer server;
    server.enqueue(ScriptedResponse::text(200, "hello").header("X-Thing", "one"));
    Client client;
    auto response = client.send(with_header(to(server.url("/a?b=1")), "X-Req", "v"));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status(), 200);
    // Sent as `X-Thing` and asked for in lower case: header lookup must ignore case.
    EXPECT_EQ(response->header("x-thing"), "one");
    EXPECT_EQ(response->read_all().value(), "hello");

    const auto req = server.requests().at(0);
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, "/a?b=1");
    EXPECT_EQ(req.header("X-Req"), "v");
    // The client adds no `User-Agent` of its own; a request that needs one must carry it in its
    // headers.
    EXPECT_FALSE(req.header("User-Agent"));
}

TEST(HttpClient, PostSendsBodyWithoutExpectContinue) {
    LoopbackServer server;
    server.enqueue(ScriptedResponse::text(201, "ok"));
    const std::string body(100000, 'x');  // large enough that curl would otherwise ask to continue
    Request post = with_header(to(server.url("/post")), "Content-Type", "application/json");
    post.method = "POST";
    post.body = body;
    auto response = Client().send(post);
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status(), 201);
    const auto req = server.requests().at(0);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.body, body);
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_FALSE(req.header("Expect"));
}

TEST(HttpClient, EveryFramingGivesTheSameBody) {
    for (Framing framing : {Framing::ContentLength, Framing::Chunked, Framing::Close}) {
        LoopbackServer server;
        // The empty second piece must not cut the body short, although in chunked coding a chunk
        // of size zero marks the end. The é takes two bytes in UTF-8, so a length counted in
        // characters would come out one too small.
        server.enqueue(pieces({"ab", "", "cdé", "f"}, framing));
        // The temporary `Client` is destroyed at the end of this statement and the body is read
        // afterwards, so a `Response` has to keep working once its client is gone.
        auto response = Client().send(to(server.url("/")));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->read_all().value(), "abcdéf") << int(framing);
    }
}

TEST(HttpClient, BodyPiecesArriveAsTheServerSendsThem) {
    LoopbackServer server;
    // The pause keeps the two pieces apart. Sent back to back, they could reach the client
    // together and come out of a single `next_chunk()`.
    server.enqueue(pieces({"first", "second"}, Framing::Chunked).paced(150ms));
    auto response = Client().send(to(server.url("/")));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->next_chunk().value(), "first");
    EXPECT_EQ(response->next_chunk().value(), "second");
    // The end of the body is a success that holds no chunk, not an error, and asking again after
    // the end gives the same answer.
    EXPECT_EQ(response->next_chunk().value(), std::nullopt);
    EXPECT_EQ(response->next_chunk().value(), std::nullopt);
}

TEST(HttpClient, StopEndsABodyWaitAndDroppingClosesTheConnection) {
    LoopbackServer server;
    server.enqueue(pieces({"head"}, Framing::Chunked).ended(Ending::Hold));
    auto response = Client().send(to(server.url("/")));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->next_chunk().value(), "head");

    std::stop_source stop;
    // `next_chunk()` blocks, so it waits on a thread of its own. The lambda holds `response` and
    // `stop` by reference; both are declared before the future, whose destructor waits for the
    // task, so they outlive it.
    auto waiter = std::async(std::launch::async, [&] { return response->next_chunk(stop.get_token()); });
    // Still waiting after 200 ms shows that the call really blocks. Without this check, a call
    // that returned at once would look like one ended by the stop.
    EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout);
    stop.request_stop();
    // The server holds the body for good: only the stop ends the wait.
    ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
    auto result = waiter.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Error::Kind::Cancelled);

    {
        Response moved = std::move(*response);  // the moved-to handle owns the transfer now
    }
    // The end of the block destroyed the handle with its body unfinished. Such a connection can't
    // serve another request, so it has to be closed, and the server must notice.
    EXPECT_TRUE(server.wait_for_client_close(1, test::kPromptly));
}

TEST(HttpClient, StopEndsAWaitForHeaders) {
    LoopbackServer server;
    ScriptedResponse slow = ScriptedResponse::text(200, "late");
    // Far longer than the stop below takes to come, so an early return can only be the
    // cancellation.
    slow.pause_before_headers = 120s;
    server.enqueue(slow);
    std::stop_source stop;
    std::thread stopper([&] {
        // The stop is held back until the server has the whole request, and then a little longer,
        // so that it meets the client waiting for headers and not still connecting or sending.
        server.wait_for_requests(1);
        std::this_thread::sleep_for(50ms);
        stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    auto response = Client().send(to(server.url("/")), stop.get_token());
    // Joined before the first ASSERT: a failing one returns from the test, and destroying a thread
    // that is still joinable terminates the process.
    stopper.join();
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, Error::Kind::Cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, test::kPromptly);
}

TEST(HttpClient, ResetMidBodyIsAReceiveErrorAfterTheDeliveredPieces) {
    for (Framing framing : {Framing::Chunked, Framing::ContentLength}) {
        LoopbackServer server;
        server.enqueue(pieces({"partial"}, framing).ended(Ending::Reset));
        auto response = Client().send(to(server.url("/")));
        ASSERT_TRUE(response);
        // Data that arrived before the reset is handed out first; the error comes only with the
        // next call.
        EXPECT_EQ(response->next_chunk().value(), "partial");
        auto end = response->next_chunk();
        ASSERT_FALSE(end);
        EXPECT_EQ(end.error().kind, Error::Kind::Receive);
        // The prefix names the phase that failed. Once the headers are in, it speaks of the
        // response body; a failure before that, as in the refused connection below, reads "error
        // sending request".
        EXPECT_TRUE(end.error().message.starts_with("error reading response body: ")) << end.error().message;
    }
}

TEST(HttpClient, RefusedConnectionIsAConnectError) {
    std::string url;
    {
        // The server lives only in this block. Its URL is kept while its port is given up, so the
        // request below finds nobody listening.
        LoopbackServer gone;
        url = gone.url("/");
    }
    auto response = Client().send(to(url));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, Error::Kind::Connect);
    EXPECT_TRUE(response.error().message.starts_with("error sending request: ")) << response.error().message;
}

TEST(HttpClient, RefusesHeaderInjectionWithoutQuotingTheValue) {
    LoopbackServer server;
    // A line break would end the header and start a new one. The explicit length 3 keeps the NUL
    // inside the third string; built from the literal alone, it would stop at "k", a perfectly
    // valid value.
    for (const std::string& bad : {std::string("k\r\nX-Evil: 1"), std::string("k\nX"), std::string("k\0x", 3)}) {
        auto response = Client().send(with_header(to(server.url("/")), "Authorization", "Bearer " + bad));
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().kind, Error::Kind::InvalidRequest);
        // The value may be a credential and error messages tend to end up in logs, so the message
        // must not repeat it.
        EXPECT_EQ(response.error().message.find("Bearer"), std::string::npos);
    }
    EXPECT_FALSE(Client().send(with_header(to(server.url("/")), "Bad Name", "v")));
    // All four requests were turned down before anything went out, not rejected by the server.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpClient, SpeaksOnlyHttpAndHttps) {
    test::TempDir dir;
    // The file exists and can be read, so a failure below comes from the scheme and not from a
    // missing file.
    const auto file = dir.write("secret.txt", "secret");
    auto direct = Client().send(to("file://" + file.string()));
    ASSERT_FALSE(direct);

    LoopbackServer server;
    // The scheme limit has to hold for redirect targets too, not just for the URL the caller gave.
    server.enqueue(ScriptedResponse::text(302, "").header("Location", "file://" + file.string()));
    auto redirected = Client().send(to(server.url("/")));
    ASSERT_FALSE(redirected);
    EXPECT_EQ(redirected.error().message.find("secret\n"), std::string::npos);
}

TEST(HttpClient, FollowsRedirectsUnlessSwitchedOff) {
    LoopbackServer server;
    server.set_handler([](const test::RecordedRequest& r) {
        if (r.target == "/old") return ScriptedResponse::text(302, "moved").header("Location", "/new");
        return ScriptedResponse::text(200, "new place");
    });
    auto followed = Client().send(to(server.url("/old")));
    ASSERT_TRUE(followed);
    EXPECT_EQ(followed->status(), 200);
    // `Location` held only a path; the effective URL is that path resolved against the server's
    // address.
    EXPECT_EQ(followed->effective_url(), server.url("/new"));
    EXPECT_EQ(followed->read_all().value(), "new place");

    Request no_follow = to(server.url("/old"));
    // With following off, the 302 itself is the response, and its status, `Location` and body all
    // reach the caller.
    no_follow.follow_redirects = false;
    auto kept = Client().send(no_follow);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->status(), 302);
    EXPECT_EQ(kept->header("Location"), "/new");
    EXPECT_EQ(kept->read_all().value(), "moved");
}

TEST(HttpClient, RedirectToAnotherHostDropsTheAuthorization) {
    LoopbackServer server;
    // The same server and port under another name. Hosts are told apart by the name in the URL, so
    // `localhost` counts as a different host even though the same listener answers.
    const std::string other = "http://localhost:" + std::to_string(server.port()) + "/landed";
    server.set_handler([&](const test::RecordedRequest& r) {
        if (r.target == "/start") return ScriptedResponse::text(302, "").header("Location", other);
        return ScriptedResponse::text(200, "ok");
    });
    auto response = Client().send(with_header(to(server.url("/start")), "Authorization", "Bearer k"));
    ASSERT_TRUE(response) << response.error().message;
    ASSERT_EQ(server.request_count(), 2u);
    EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer k");
    EXPECT_FALSE(server.requests()[1].header("Authorization"));
}

TEST(HttpClient, PeerCheckSeesEveryHopAndCanRefuseOne) {
    LoopbackServer server;
    server.set_handler([](const test::RecordedRequest& r) {
        if (r.target == "/a") return ScriptedResponse::text(302, "").header("Location", "/b");
        if (r.target == "/b") return ScriptedResponse::text(302, "").header("Location", "/c");
        return ScriptedResponse::text(200, "end");
    });
    std::vector<std::string> seen;
    Request request = to(server.url("/a"));
    // Returning a text refuses the peer and `nullopt` lets it pass. The list records each call,
    // refused ones included.
    request.check_peer = [&](const Peer& peer) -> std::optional<std::string> {
        seen.push_back(fmt::format("{} {} {}", peer.url, peer.ip, peer.port));
        if (peer.url.ends_with("/c")) return "no /c today";
        return std::nullopt;
    };
    auto refused = Client().send(request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Error::Kind::Refused);
    // The text returned by the check reaches the caller word for word, behind the usual prefix.
    EXPECT_EQ(refused.error().message, "error sending request: no /c today");
    const std::string port = std::to_string(server.port());
    // An exact match: one check per hop, in hop order, with none skipped or repeated. Three checks
    // stand against two requests received, as /c was refused before its request was sent.
    EXPECT_EQ(seen, (std::vector<std::string>{server.url("/a") + " 127.0.0.1 " + port,
                                              server.url("/b") + " 127.0.0.1 " + port,
                                              server.url("/c") + " 127.0.0.1 " + port}));
    EXPECT_EQ(server.request_count(), 2u) << "the refused hop sends nothing";
}

// A refused address is never connected to, on either transport: an open and a
// closed port give the same error, and the listener sees no connection.
TEST(HttpClient, RefusedPeerIsCheckedBeforeAnyConnection) {
    LoopbackServer open;
    open.set_handler([](const test::RecordedRequest&) { return ScriptedResponse::text(200, "reached"); });
    const HeldPort closed;
    ASSERT_NE(closed.port(), 0);
    const auto refuse_all = [](const Peer& peer) -> std::optional<std::string> {
        return fmt::format("not {}", peer.ip);
    };
    for (const char* scheme : {"http", "https"}) {  // plain transport, libcurl
        std::vector<std::string> messages;
        for (const int port : {int(open.port()), closed.port()}) {
            Request request = to(fmt::format("{}://127.0.0.1:{}/", scheme, port));
            request.check_peer = refuse_all;
            auto sent = Client().send(std::move(request));
            ASSERT_FALSE(sent) << scheme;
            EXPECT_EQ(sent.error().kind, Error::Kind::Refused) << scheme << " " << sent.error().message;
            messages.push_back(sent.error().message);
        }
        // Entry 0 comes from the open port and entry 1 from the closed one. Equal texts mean a
        // caller can't use a refused address to find out which ports are open.
        EXPECT_EQ(messages[0], "error sending request: not 127.0.0.1") << scheme;
        EXPECT_EQ(messages[0], messages[1]) << scheme << ": the port's state shows through";
    }
    // Two of the four attempts aimed at this listener, one per scheme, and neither got as far as a
    // connection.
    EXPECT_EQ(open.connections_accepted(), 0u);
}

TEST(HttpClient, SequentialRequestsReuseTheConnection) {
    LoopbackServer server;
    server.set_handler([](const test::RecordedRequest&) { return ScriptedResponse::text(200, "x"); });
    // One client for all three requests, because idle connections are kept per client; a new
    // `Client()` in each round would open three.
    Client client;
    for (int i = 0; i < 3; ++i) {
        auto response = client.send(to(server.url("/")));
        ASSERT_TRUE(response);
        // Reading to the end also matters for reuse: a connection with an unread body can't carry
        // the next request.
        EXPECT_EQ(response->read_all().value(), "x");
    }
    EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST(HttpClient, GivenTimeoutIsATimeoutError) {
    LoopbackServer server;
    ScriptedResponse slow = ScriptedResponse::text(200, "late");
    slow.pause_before_headers = 5s;
    server.enqueue(slow);
    Request bounded = to(server.url("/"));
    // A limit on the request as a whole, unlike `idle_timeout` in the next test. The server stays
    // silent for 5 s, so the 100 ms run out first.
    bounded.timeout = 100ms;
    auto response = Client().send(bounded);
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().is_timeout());
}

// The idle limit ends a wait in which nothing arrives, before or after the
// headers, but not a slow stream whose whole transfer outlasts it.
TEST(HttpClient, IdleTimeoutEndsOnlyAStalledWait) {
    LoopbackServer server;
    // Thirty pieces 50 ms apart take about 1.5 s, longer than the 1 s idle limit, yet no single
    // gap comes near it. A limit on the whole transfer would fail here.
    std::vector<std::string> parts(30, "x");
    server.enqueue(pieces(parts, Framing::Chunked).paced(50ms));
    Request slow = to(server.url("/"));
    slow.idle_timeout = 1s;
    auto steady = Client().send(slow);
    ASSERT_TRUE(steady) << steady.error().message;
    auto body = steady->read_all();
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ(*body, std::string(30, 'x'));

    server.enqueue(pieces({"first"}, Framing::Chunked).ended(Ending::Hold));
    Request held = to(server.url("/"));
    // Used for two requests: the first stalls after a piece of the body, the second before any
    // header.
    held.idle_timeout = 200ms;
    auto stalled = Client().send(held);
    ASSERT_TRUE(stalled) << stalled.error().message;
    EXPECT_EQ(stalled->next_chunk().value(), "first");
    auto next = stalled->next_chunk();
    ASSERT_FALSE(next);
    EXPECT_TRUE(next.error().is_timeout());
    // The limit is below one second, so the text gives milliseconds. `stalled()` in the libcurl
    // transfer switches to whole seconds from 1 s up.
    EXPECT_EQ(next.error().message, "operation timed out: no data received for 200 ms");

    ScriptedResponse silent = ScriptedResponse::text(200, "late");
    silent.pause_before_headers = 10s;
    server.enqueue(silent);
    // No header ever came, so `send()` itself fails; in the case above it succeeded and the error
    // came from `next_chunk()`.
    auto no_headers = Client().send(held);
    ASSERT_FALSE(no_headers);
    EXPECT_TRUE(no_headers.error().is_timeout());
}

// A URL the client can never use fails the same way every time: no network error.
TEST(HttpClient, UnusableUrlsArePermanentFailures) {
    // An unknown scheme, an IPv6 bracket that is never closed and a space in the host name.
    for (const char* url : {"htp://127.0.0.1:1/", "http://[::1/", "http://bad host/"}) {
        auto response = Client().send(to(url));
        ASSERT_FALSE(response) << url;
        EXPECT_EQ(response.error().kind, Error::Kind::InvalidRequest) << url << ": " << response.error().message;
        EXPECT_TRUE(response.error().is_permanent()) << url;
    }
}

TEST(HttpClient, ReadUpToStopsAtTheLimit) {
    LoopbackServer server;
    server.enqueue(pieces({"0123", "4567", "89"}, Framing::Chunked));
    // Queued twice, as each of the two reads below makes its own request.
    server.enqueue(pieces({"0123", "4567", "89"}, Framing::Chunked));
    auto cut = Client().send(to(server.url("/")));
    ASSERT_TRUE(cut);
    // The limit falls inside the second piece: all of "0123" and then "45" out of "4567". Reaching
    // it is a success, and so is a body that ends before it, as the 100 below shows.
    EXPECT_EQ(cut->read_up_to(6).value(), "012345");
    auto whole = Client().send(to(server.url("/")));
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->read_up_to(100).value(), "0123456789");
}

TEST(HttpClient, HonoursTheProxyFromTheEnvironment) {
    LoopbackServer proxy;
    proxy.enqueue(ScriptedResponse::text(200, "via proxy"));
    test::EnvGuard http_proxy("http_proxy", proxy.base_url());
    // Names under `.invalid` are reserved and never resolve, so an answer can only have come
    // through the proxy.
    auto response = Client().send(to("http://orvik-test.invalid/page"));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->read_all().value(), "via proxy");
    // A proxy is sent the whole URL as the target, where a server would see just "/page".
    EXPECT_EQ(proxy.requests().at(0).target, "http://orvik-test.invalid/page");
}

TEST(HttpClient, NeedsLibcurlForAllButPlainHttpToThisMachine) {
    struct Case {
        const char* url;
        bool needs;
    };
    // Cleared first, because a proxy set in the developer's own environment would turn the `false`
    // cases into `true`.
    test::EnvGuard no_http_proxy("http_proxy", std::nullopt), no_http_proxy_upper("HTTP_PROXY", std::nullopt),
        no_all_proxy("all_proxy", std::nullopt), no_all_proxy_upper("ALL_PROXY", std::nullopt);
    for (const auto& c : {Case{"http://127.0.0.1:8000", false}, Case{"http://localhost:8000/v1", false},
                          Case{"http://[::1]:8000", false}, Case{"https://127.0.0.1:8000", true},
                          Case{"https://api.deepseek.com", true}, Case{"http://gpu-box:8000", true},
                          Case{"not a url", true}})
        EXPECT_EQ(needs_libcurl(c.url), c.needs) << c.url;
    test::EnvGuard proxy("http_proxy", "http://127.0.0.1:3128");
    test::EnvGuard no_proxy("no_proxy", "localhost"), no_proxy_upper("NO_PROXY", std::nullopt);
    EXPECT_TRUE(needs_libcurl("http://127.0.0.1:8000"));
    EXPECT_TRUE(needs_libcurl("http://[::1]:8000"));
    EXPECT_FALSE(needs_libcurl("http://localhost:8000")) << "no_proxy exempts it, so no proxy applies";
}

TEST(HttpClient, RefusesACertificateNoPublicRootSigned) {
    ORVIK_NEEDS(::access("/usr/bin/openssl", X_OK) == 0, "openssl");
    test::TempDir dir;
    const std::string make_cert = "cd '" + dir.path().string() +
                                  "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 1"
                                  " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1";
    ASSERT_EQ(std::system(make_cert.c_str()), 0);
    // The server binds a port of its own choosing and names it once it listens.
    int out[2];
    // Close-on-exec keeps the pipe's own descriptors out of the server. The copy that `dup2` puts
    // on stdout doesn't inherit the flag, so it survives the exec.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t server = ::fork();
    ASSERT_GE(server, 0);
    // The child changes directory so that the relative names cert.pem and key.pem are found. If
    // the exec fails it leaves through `_exit`, which keeps it from running on into the rest of
    // the test or the parent's exit handlers.
    if (server == 0) {
        [[maybe_unused]] int rc = ::chdir(dir.path().c_str());
        ::dup2(out[1], STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDERR_FILENO);
        ::execl("/usr/bin/openssl", "openssl", "s_server", "-www", "-accept", "127.0.0.1:0", "-cert", "cert.pem",
                "-key", "key.pem", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    const std::string port = [&] {
        std::string seen;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (const auto at = seen.find("ACCEPT 127.0.0.1:"); at != std::string::npos) {
                // The newline is required because a read may stop in the middle of the number. The
                // marker is 17 characters long, so the port runs from `at + 17` up to the newline.
                if (const auto end = seen.find('\n', at); end != std::string::npos)
                    return seen.substr(at + 17, end - at - 17);
            }
            pollfd ready{out[0], POLLIN, 0};
            if (::poll(&ready, 1, 1000) < 0) break;
            char buffer[256];
            const ssize_t got = ::read(out[0], buffer, sizeof buffer);
            // Zero bytes mean the server has exited. That shows only because the parent closed its
            // own write end above; otherwise the pipe would stay open.
            if (got == 0) break;
            if (got > 0) seen.append(buffer, static_cast<std::size_t>(got));
        }
        return std::string();
    }();

    auto response = Client().send(to("https://127.0.0.1:" + port + "/"));
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    ::close(out[0]);
    // Checked only after the server was stopped and reaped, as a failing ASSERT returns from the
    // test and would leave the child running.
    ASSERT_FALSE(port.empty()) << "the server never said it listened";
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, Error::Kind::Connect);
    // A refused connection is also of kind `Connect`, so the text has to show that the certificate
    // was the reason.
    EXPECT_NE(response.error().message.find("certificate"), std::string::npos) << response.error().message;
}

// OpenSSL reads its configuration for the first transfer that may use TLS and never for
// plain http. The configuration here switches on the legacy provider, which shows that it
// was read; each case runs in a fresh process, as the reading happens once per process.
TEST(HttpClientDeathTest, TlsConfigurationIsReadOnlyOnceTlsMayBeUsed) {
    // In this style the child runs the test binary afresh instead of just forking, which gives
    // each case an OpenSSL that has read nothing yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::TempDir dir;
    const auto conf = test::write_legacy_provider_config(dir.path());
    // Asks OpenSSL's default context. The legacy provider isn't loaded by default, so finding it
    // means the configuration was read.
    const auto read_config = [] { return OSSL_PROVIDER_available(nullptr, "legacy") == 1; };
    // Exits 0 when a plain request leaves the file unread and `then` has it read.
    const auto check = [&](auto then) {
        ::setenv("OPENSSL_CONF", conf.c_str(), 1);
        // As libcurl's set-up at start-up does: OpenSSL started without its configuration.
        // Plain requests no longer wait for that, and the probe would otherwise start
        // OpenSSL itself, configuration and all.
        curl::init_openssl_without_configuration();
        bool plain_ok = false;
        {
            // Stopped before the exit, which would leave its threads running.
            LoopbackServer server;
            server.set_handler([](const test::RecordedRequest& r) {
                if (r.target == "/moved") return ScriptedResponse::text(302, "").header("Location", "/page");
                return ScriptedResponse::text(200, "ok");
            });
            Client client;
            Request plain = to(server.url("/page"));
            // A request that follows redirects might be led to https. With following off, this one
            // can't use TLS at all and must leave the configuration unread.
            plain.follow_redirects = false;
            plain_ok = client.send(plain).has_value() && !read_config();
            then(client, server);
        }
        std::exit(plain_ok && read_config() ? 0 : 1);
    };
    EXPECT_EXIT(check([](const Client& client, LoopbackServer&) {
                    // Nothing listens there: the attempt fails, after the configuration is read.
                    const HeldPort closed;
                    (void)client.send(to("https://127.0.0.1:" + std::to_string(closed.port()) + "/"));
                }),
                ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(check([](const Client& client, LoopbackServer& server) {
                    auto moved = client.send(to(server.url("/moved")));
                    // Both hops are plain http, but the client can't rule out https once it has a
                    // redirect to follow, so the configuration is read. Exit code 2 tells a failed
                    // redirect from a failed check, which gives 1.
                    if (!moved || moved->status() != 200) std::exit(2);
                }),
                ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvik::http

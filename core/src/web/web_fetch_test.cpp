// WebFetch against the loopback server: the upgrade rule, text, cache, limits, errors and the local-address guard.
#include "web/web_fetch.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

#include "http/address_policy.hpp"

#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"
#include "web/http_get.hpp"
#include "web/own_ports.hpp"

namespace orvik::web {
namespace {

using namespace std::chrono_literals;
using test::LoopbackServer;
using test::ScriptedResponse;

// Runs WebFetch end to end against servers inside the test process. A test scripts a
// LoopbackServer's replies, calls the tool through fetch and compares the one string outcome makes
// of the result: the page text, or "error: " and the message. Loopback URLs stay on http under the
// upgrade rule, which lets these plain servers answer. fetch calls execute directly, so no
// permission question comes first. Request and connection counts on the servers then show what was
// really sent, which the text alone cannot.
std::string outcome(const Result<nlohmann::json>& result) {
    return result ? result->at("text").get<std::string>() : "error: " + result.error().display();
}

Result<nlohmann::json> fetch(const WebFetchTool& tool, const std::string& url) {
    return tool.execute({{"url", url}}, tool::ToolContext{});
}

// WebFetch's own GET without its upgrade: plain http to a public name, through a proxy.
std::string plain_get(const std::string& url) {
    // The body comes back as received, with no HTML conversion, so callers compare against markup
    // such as "<p>via proxy</p>".
    auto body = http_get_text("WebFetch", GetRequest{url, std::chrono::seconds(30), std::nullopt}, {});
    return body ? *body : "error: " + body.error().display();
}

TEST(WebFetch, UpgradeRule) {
    // Unchanged pairs check that spelling survives, as in "LocalHost:8080". The host
    // 127.0.0.1.example only starts like an address and is upgraded as a name, and the URL inside
    // a query keeps its http. Text without a scheme does not parse as an absolute URL and comes
    // back as it was.
    const struct {
        const char* url;
        const char* fetched;
    } cases[] = {
        {"http://example.com/a", "https://example.com/a"},
        {"http://127.0.0.2/", "http://127.0.0.2/"},  // all of 127/8 is this machine
        {"http://127.0.0.1.example/", "https://127.0.0.1.example/"},
        {"http://a.example/?next=http://b.example/", "https://a.example/?next=http://b.example/"},
        {"https://example.com/", "https://example.com/"},
        {"http://localhost/", "http://localhost/"},
        {"http://LocalHost:8080/x", "http://LocalHost:8080/x"},
        {"http://127.0.0.1:9/", "http://127.0.0.1:9/"},
        {"http://[::1]:80/", "http://[::1]:80/"},
        {"http://[0:0::1]/", "http://[0:0::1]/"},
        {"HTTP://example.com/", "https://example.com/"},
        {"Http://LOCALHOST/", "Http://LOCALHOST/"},
        {"example.com/x", "example.com/x"},
        {"ftp://example.com/", "ftp://example.com/"},
    };
    for (const auto& c : cases) EXPECT_EQ(upgrade_fetch_url(c.url), c.fetched) << c.url;
}

TEST(WebFetch, ReadsAPageAsTextAndAnswersAgainFromTheCache) {
    LoopbackServer server;
    // One reply is queued for two fetches, so the second has to come from the cache.
    server.enqueue(ScriptedResponse::text(200, "<html><title>T</title><p>Hello <b>world</b></p></html>", "text/html"));
    WebFetchTool tool;
    EXPECT_EQ(outcome(fetch(tool, server.url("/page"))), "T\nHello world");
    EXPECT_EQ(outcome(fetch(tool, server.url("/page"))), "[cached]\nT\nHello world");
    // The index below needs at least one recorded request, hence ASSERT rather than EXPECT.
    ASSERT_EQ(server.request_count(), 1u);
    const auto request = server.requests()[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/page");
    EXPECT_EQ(request.header("User-Agent"), "orvik-agent/0.1");
}

TEST(WebFetch, CacheLastsFifteenMinutesOnItsClockAndFailuresLeaveIt) {
    LoopbackServer server;
    server.enqueue(ScriptedResponse::text(200, "first"));
    server.enqueue(ScriptedResponse::text(200, "second"));
    server.enqueue(ScriptedResponse::text(404, "gone"));
    // The test keeps its own pointer to the clock the tool reads, so it can move time without
    // sleeping.
    auto clock = std::make_shared<async::FakeClock>();
    WebFetchTool tool({30s, clock});
    const auto url = server.url("/");
    const auto start = clock->now();

    EXPECT_EQ(outcome(fetch(tool, url)), "first");
    // The entry was stored at 0 s, so at 899 s it is one second short of the limit.
    clock->advance(899s);
    EXPECT_EQ(outcome(fetch(tool, url)), "[cached]\nfirst");
    // At 900 s the age equals the limit and no longer passes the strict comparison. The page is
    // fetched again and "second" is stored at 900 s.
    clock->advance(1s);
    EXPECT_EQ(outcome(fetch(tool, url)), "second");
    // Now at 1800 s, "second" is 900 s old and has expired too, so the 404 is really fetched.
    clock->advance(900s);
    EXPECT_EQ(outcome(fetch(tool, url)), "error: tool `WebFetch` failed: HTTP request returned status 404 Not Found");
    // Going back to 1000 s makes the entry stored at 900 s only 100 s old. It would not be found
    // if the failure had erased it, and would read differently if the failure had been stored.
    clock->set(start + 1000s);
    EXPECT_EQ(outcome(fetch(tool, url)), "[cached]\nsecond") << "the failed fetch left the entry as it was";
    EXPECT_EQ(server.request_count(), 3u);
}

TEST(WebFetch, Failures) {
    LoopbackServer server;
    // The handler answers by path, so the requests below do not depend on a queue order.
    server.set_handler([](const test::RecordedRequest& r) {
        if (r.target == "/teapot") return ScriptedResponse::text(418, "");
        if (r.target == "/odd") return ScriptedResponse::text(599, "");
        if (r.target == "/file") return ScriptedResponse::text(302, "").header("Location", "file:///etc/passwd");
        return ScriptedResponse::text(404, "");
    });
    WebFetchTool tool;
    const std::string failed = "error: tool `WebFetch` failed: ";
    EXPECT_EQ(outcome(fetch(tool, server.url("/nothing"))), failed + "HTTP request returned status 404 Not Found");
    EXPECT_EQ(outcome(fetch(tool, server.url("/teapot"))), failed + "HTTP request returned status 418 I'm a teapot");
    // 599 has no registered reason phrase, so the message carries a placeholder where 404 and 418
    // have their names.
    EXPECT_EQ(outcome(fetch(tool, server.url("/odd"))),
              failed + "HTTP request returned status 599 <unknown status code>");
    // Without a scheme the upgrade leaves the text alone, and the GET itself reports it.
    EXPECT_EQ(outcome(fetch(tool, "orvik-test.invalid/x")),
              failed + "HTTP request failed: invalid URL: not an absolute URL with a host");
    // This one parses as a URL with a host, so it gets past the check above and fails on its
    // scheme.
    EXPECT_EQ(outcome(fetch(tool, "ftp://127.0.0.1/x")),
              failed + "HTTP request failed: URL scheme is not allowed: ftp");
    // The first URL is an ordinary http one; the scheme of the redirect target is what fails. The
    // test pins the start of the message and leaves the rest open.
    const auto redirected = outcome(fetch(tool, server.url("/file")));
    EXPECT_TRUE(redirected.starts_with(failed + "HTTP request failed: ")) << redirected;
    // A number in url is treated like no url at all, because url_arg gives null for both.
    EXPECT_EQ(outcome(tool.execute({{"url", 5}}, {})), "error: validation error: missing url");
    EXPECT_EQ(outcome(tool.execute(nlohmann::json::object(), {})), "error: validation error: missing url");
}

TEST(WebFetch, FollowsTenRedirectsAndRefusesTheEleventh) {
    LoopbackServer server;
    server.set_handler([](const test::RecordedRequest& r) {
        // /hop/<n>/<last>: redirects on until n reaches last.
        int n = 0, last = 0;
        // A target that does not match leaves both numbers at 0, which ends the chain with a 200.
        std::sscanf(r.target.c_str(), "/hop/%d/%d", &n, &last);
        // The Location has no scheme or host, so the client must resolve it against the URL it is
        // on.
        if (n < last) return ScriptedResponse::text(302, "").header("Location", fmt::format("/hop/{}/{}", n + 1, last));
        return ScriptedResponse::text(200, fmt::format("arrived after {}", n));
    });
    WebFetchTool tool;
    // Ten redirects, from n = 0 to n = 9, and then the page at n = 10.
    EXPECT_EQ(outcome(fetch(tool, server.url("/hop/0/10"))), "arrived after 10");
    const auto eleven = outcome(fetch(tool, server.url("/hop/0/11")));
    EXPECT_TRUE(eleven.starts_with("error: tool `WebFetch` failed: HTTP request failed: error following redirect"))
        << eleven;
    // The first chain asks for n = 0 to 10, which is 11 requests. The second asks for the same 11,
    // and the redirect it gets at n = 10 would be the eleventh, so /hop/11/11 is never requested.
    EXPECT_EQ(server.request_count(), 11u + 11u);
}

TEST(WebFetch, InvalidUtf8AndLongPages) {
    LoopbackServer server;
    // \xff and \xfe can never occur in UTF-8 and become one replacement character each. \xe2\x82
    // is the start of a three-byte sequence that breaks off, and the two bytes together become
    // one.
    server.enqueue(ScriptedResponse::text(200, "ok \xff\xfe end \xe2\x82"));
    server.enqueue(ScriptedResponse::text(200, std::string(60000, 'x')));
    WebFetchTool tool;
    EXPECT_EQ(outcome(fetch(tool, server.url("/bytes"))), "ok \uFFFD\uFFFD end \uFFFD");
    // The text is cut at 50000 characters with no marker added to say so.
    EXPECT_EQ(outcome(fetch(tool, server.url("/long"))), std::string(50000, 'x'));
}

TEST(WebFetch, BodyPastTenMegabytesFailsWhateverTheFraming) {
    LoopbackServer server;
    // One byte over the limit, 10485761 in all, the smallest body that must fail.
    const std::string huge(kMaxBodyBytes + 1, 'a');
    server.enqueue(ScriptedResponse::text(200, huge));
    // Chunked framing announces no total length, so the limit has to be enforced while the body is
    // being read.
    server.enqueue(ScriptedResponse::text(200, huge).framed(test::Framing::Chunked));
    // Exactly at the limit and ended by closing the connection: this body is accepted.
    server.enqueue(ScriptedResponse::text(200, std::string(kMaxBodyBytes, 'b')).framed(test::Framing::Close));
    WebFetchTool tool;
    const std::string too_large =
        "error: tool `WebFetch` failed: failed to read HTTP response body: the body is larger than the limit of "
        "10485760 bytes";
    EXPECT_EQ(outcome(fetch(tool, server.url("/declared"))), too_large);
    EXPECT_EQ(outcome(fetch(tool, server.url("/chunked"))), too_large);
    // The body limit and the text limit are separate. All 10485760 bytes are read, then the text
    // is cut to 50000 characters.
    EXPECT_EQ(outcome(fetch(tool, server.url("/exact"))), std::string(50000, 'b'));
}

TEST(WebFetch, ServerThatNeverAnswersTimesOut) {
    LoopbackServer server;
    ScriptedResponse silent = ScriptedResponse::text(200, "late");
    // The pause must be far longer than the tool's 200 ms timeout, or the late reply could arrive
    // first.
    silent.pause_before_headers = 30s;
    server.enqueue(silent);
    // A null clock makes the constructor fall back to the steady clock.
    WebFetchTool tool({200ms, nullptr});
    const auto result = outcome(fetch(tool, server.url("/")));
    EXPECT_TRUE(result.starts_with("error: tool `WebFetch` failed: HTTP request failed: operation timed out"))
        << result;
}

// The question names what is fetched: the URL as the parser reads it, a user
// part apart from the host, and what kind of local place the host is.
TEST(WebFetch, LocalAndPrivateHostsAskForApproval) {
    WebFetchTool tool;
    const struct {
        const char* url;
        const char* question;  // empty: allowed
    } cases[] = {
        {"http://127.0.0.1:8080/", "fetch http://127.0.0.1:8080/: a local address"},
        {"http://docs.github.com@127.0.0.1:8001/secret",
         "fetch http://127.0.0.1:8001/secret (user part `docs.github.com`): a local address"},
        {"http://u:pw@10.0.0.1/x?q=1", "fetch https://10.0.0.1/x?q=1 (user part `u`, with a password): a private address"},
        {"http://:pw@[::1]:9/", "fetch http://[::1]:9/ (with a password): a local address"},
        {"http://localhost/", "fetch http://localhost/: a local name"},
        {"http://app.localhost/", "fetch https://app.localhost/: a local name"},
        {"https://[::1]/", "fetch https://[::1]/: a local address"},
        {"http://169.254.169.254/latest", "fetch https://169.254.169.254/latest: a private address"},
        {"http://0x7f.1/", "fetch http://127.0.0.1/: a local address"},
        {"https://example.com/", ""},
        {"https://127.0.0.1.example.com@example.com/", ""},
        {"not a url", ""},
        {"ftp://example.com/", ""},
    };
    for (const auto& c : cases) {
        const auto decision = tool.check_permission({{"url", c.url}}, {});
        ASSERT_TRUE(decision);
        // Reads the question's first character, which is the terminating zero for an empty string
        // and so selects allow.
        EXPECT_EQ(*decision, *c.question ? tool::PermissionDecision::ask(c.question) : tool::PermissionDecision::allow())
            << c.url;
    }
    // Having no url is no reason to ask; execute reports it as a validation error.
    EXPECT_EQ(*tool.check_permission(nlohmann::json::object(), {}), tool::PermissionDecision::allow());
}

TEST(WebFetch, RedirectToAnotherLocalHostIsRefusedOnItsHop) {
    LoopbackServer server;
    // Same server and port as the first request, but named localhost instead of 127.0.0.1. The
    // different host name alone makes it another origin.
    const std::string elsewhere = fmt::format("http://localhost:{}/landed", server.port());
    server.set_handler([&](const test::RecordedRequest& r) {
        if (r.target == "/start") return ScriptedResponse::text(302, "").header("Location", elsewhere);
        return ScriptedResponse::text(200, "secret");
    });
    WebFetchTool tool;
    const auto result = outcome(fetch(tool, server.url("/start")));
    EXPECT_EQ(result, fmt::format("error: tool `WebFetch` failed: HTTP request failed: error sending request: refused "
                                  "to connect to http://localhost:{} at the local or private address 127.0.0.1: that "
                                  "origin has not been approved",
                                  server.port()))
        << result;
    // The refusal has to come before the request, so the target must be missing from the server's
    // record as well.
    for (const auto& request : server.requests()) EXPECT_NE(request.target, "/landed");
}

// An approved local origin does not carry over to another port of the same host.
TEST(WebFetch, RedirectToAnotherLocalPortNamesItsOrigin) {
    LoopbackServer other;
    other.set_handler([](const test::RecordedRequest&) { return ScriptedResponse::text(200, "other secret"); });
    LoopbackServer server;
    const std::string elsewhere = fmt::format("http://127.0.0.1:{}/", other.port());
    server.set_handler([&](const test::RecordedRequest&) { return ScriptedResponse::text(302, "").header("Location", elsewhere); });
    WebFetchTool tool;
    const auto result = outcome(fetch(tool, server.url("/start")));
    // The space after the port ends the match, so that port 4321 is not found inside 43210.
    EXPECT_NE(result.find(fmt::format("refused to connect to http://127.0.0.1:{} ", other.port())), std::string::npos)
        << result;
    // Counts connections rather than requests: even a connect that sends nothing would fail the
    // test.
    EXPECT_EQ(other.connections_accepted(), 0u);
}

// A public name that resolves to this machine gets no connection: open and
// closed ports fail alike, before any TLS handshake could be waited for.
TEST(WebFetch, NameResolvingInwardIsRefusedBeforeConnecting) {
    // Zero-filled, and gethostname is told one byte less, so the name ends in NUL even if it is
    // cut short.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    addrinfo* found = nullptr;
    addrinfo hints{};
    // Asking for IPv4 alone is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    // A machine whose own name is already local is skipped, since the test needs a name that looks
    // public and is found out only by resolving it. In that case getaddrinfo is not called and
    // there is no list to free.
    if (http::is_local_or_private_host(host) || ::getaddrinfo(host, nullptr, &hints, &found) != 0)
        GTEST_SKIP() << "the host name does not resolve here";
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, ip, sizeof ip);
    ::freeaddrinfo(found);
    if (std::string_view(ip) != "127.0.0.1") GTEST_SKIP() << "the host name does not resolve to 127.0.0.1";

    LoopbackServer open;
    int closed = 0;
    {
        // Takes a port and gives it up at the end of the block, which leaves a number nobody is
        // listening on.
        LoopbackServer gone;
        closed = gone.port();
    }
    WebFetchTool tool;
    std::vector<std::string> texts;
    for (const int port : {int(open.port()), closed}) {
        // The name is not loopback by its spelling, so the upgrade turns this into https. That is
        // why a connection, if one were made, would begin with a TLS handshake.
        auto text = outcome(fetch(tool, fmt::format("http://{}:{}/", host, port)));
        EXPECT_NE(text.find("at the local or private address 127.0.0.1"), std::string::npos) << text;
        const std::string number = std::to_string(port);
        // Blanks the port number wherever it appears, so that the two messages can be compared.
        // "PORT" holds no digits, so the search runs out.
        for (auto at = text.find(number); at != std::string::npos; at = text.find(number)) text.replace(at, number.size(), "PORT");
        texts.push_back(text);
    }
    // Equal texts mean the error does not reveal which of the two ports was open.
    EXPECT_EQ(texts[0], texts[1]);
    EXPECT_EQ(open.connections_accepted(), 0u);
}

TEST(WebFetch, ProxyOnALocalAddressIsNoLocalPeer) {
    LoopbackServer proxy;
    proxy.enqueue(ScriptedResponse::text(200, "<p>via proxy</p>"));
    test::EnvGuard http_proxy("http_proxy", proxy.base_url());
    // Names under .invalid never resolve, so a reply can only have come through the proxy. The
    // proxy itself sits on a loopback address and is still used.
    EXPECT_EQ(plain_get("http://orvik-test.invalid/page"), "<p>via proxy</p>");
    // A proxy receives the whole URL as the request target, not just the path.
    EXPECT_EQ(proxy.requests().at(0).target, "http://orvik-test.invalid/page");
}

// Unsets the proxy variables the loopback tests do not want.
struct NoProxyExemptions {
    // An exemption such as "localhost" in either spelling would send those requests past the
    // proxy, and the test would no longer check the proxied path.
    test::EnvGuard lower{"no_proxy", std::nullopt}, upper{"NO_PROXY", std::nullopt};
};

// Behind a logging proxy every hop is judged by the host it names: neither
// the proxy nor the local service sees a request for an origin nobody approved.
TEST(WebFetch, BehindAProxyEveryHopIsJudgedByTheHostItNames) {
    LoopbackServer service;
    service.set_handler([](const test::RecordedRequest&) { return ScriptedResponse::text(200, "local secret"); });
    LoopbackServer proxy;
    // Captured by reference, so the loop can change where the next redirect points without a new
    // handler.
    std::string next;
    proxy.set_handler([&](const test::RecordedRequest& r) {
        if (r.target.starts_with("http://orvik-test.invalid/start"))
            return ScriptedResponse::text(302, "").header("Location", next);
        return ScriptedResponse::text(200, "proxied " + r.target);
    });
    test::EnvGuard http_proxy("http_proxy", proxy.base_url()), https_proxy("https_proxy", proxy.base_url());
    NoProxyExemptions direct_for_nothing;
    const std::string port = std::to_string(service.port());
    const struct {
        std::string location;
        std::string origin;  // as the refusal names it
    } cases[] = {
        {"http://127.0.0.1:" + port + "/secret", "http://127.0.0.1:" + port},
        {"http://localhost:" + port + "/secret", "http://localhost:" + port},
        {"http://app.localhost:" + port + "/", "http://app.localhost:" + port},
        {"http://[::1]:" + port + "/", "http://[::1]:" + port},
        {"http://0x7f.1:" + port + "/", "http://127.0.0.1:" + port},
        {"http://10.0.0.1/", "http://10.0.0.1:80"},
        {"https://127.0.0.1:" + port + "/", "https://127.0.0.1:" + port},  // the CONNECT is never sent
    };
    WebFetchTool tool;
    int round = 0;
    for (const auto& c : cases) {
        next = c.location;
        // The count keeps growing over the rounds, so each round compares against its own starting
        // value.
        const std::size_t before = proxy.request_count();
        EXPECT_EQ(plain_get(fmt::format("http://orvik-test.invalid/start?{}", ++round)),
                  "error: tool `WebFetch` failed: HTTP request failed: error sending request: refused to reach " +
                      c.origin + " through the proxy: it is a local or private origin that has not been approved")
            << c.location;
        EXPECT_EQ(proxy.request_count(), before + 1) << "only the first hop reached the proxy: " << c.location;
    }
    // Nothing went around the proxy either: the service saw no connection in any round.
    EXPECT_EQ(service.connections_accepted(), 0u);

    // The controls: a public name goes on through the proxy, and so does the local origin the call named.
    next = "http://orvik-test.invalid/landed";
    // Same redirect as in the loop but to a public name, which shows that the refusals come from
    // the target and not from redirecting through a proxy.
    EXPECT_EQ(plain_get("http://orvik-test.invalid/start?public"), "proxied http://orvik-test.invalid/landed");
    // Here the local origin is in the call's own URL instead of a redirect. Being loopback it
    // stays http, and so goes to http_proxy.
    EXPECT_EQ(outcome(fetch(tool, "http://127.0.0.1:" + port + "/approved")),
              "proxied http://127.0.0.1:" + port + "/approved");
    EXPECT_EQ(service.connections_accepted(), 0u) << "the proxy, not orvik, reaches the approved origin";
}

// With only https_proxy set plain http goes direct, so a redirect to the
// proxy's own address is an origin like any other and needs approval.
TEST(WebFetch, TheProxyIsExemptOnlyOnTheHopsItTakes) {
    LoopbackServer proxy;
    proxy.set_handler([](const test::RecordedRequest&) { return ScriptedResponse::text(200, "the proxy port"); });
    LoopbackServer site;
    site.set_handler([&](const test::RecordedRequest&) {
        // The redirect leads to the very address set as https_proxy, but over plain http.
        return ScriptedResponse::text(302, "").header("Location", proxy.url("/admin"));
    });
    test::EnvGuard https_proxy("https_proxy", proxy.base_url());
    NoProxyExemptions direct_for_nothing;
    WebFetchTool tool;
    // The wording is "refused to connect to", not the "through the proxy" of the test above,
    // because this hop would go direct.
    EXPECT_EQ(outcome(fetch(tool, site.url("/start"))),
              fmt::format("error: tool `WebFetch` failed: HTTP request failed: error sending request: refused to "
                          "connect to http://127.0.0.1:{} at the local or private address 127.0.0.1: that origin has "
                          "not been approved",
                          proxy.port()));
    EXPECT_EQ(proxy.connections_accepted(), 0u);
}

// orvik's own ports (a browser session's proxy) stay out of reach
// of an approved fetch, directly and through a proxy.
TEST(WebFetch, OwnPortsAreRefusedApprovedOrNot) {
    LoopbackServer devtools;
    devtools.set_handler([](const test::RecordedRequest&) { return ScriptedResponse::text(200, "debugger url"); });
    // Marks the port as orvik's own; held stays in scope for both fetches.
    OwnPorts held({devtools.port()});
    WebFetchTool tool;
    // Both {0} fields take the same port, once in the origin and once in the reason.
    const std::string refusal = fmt::format("error: tool `WebFetch` failed: HTTP request failed: error sending "
                                            "request: refused to connect to http://127.0.0.1:{0}: port {0} on this "
                                            "machine is one of orvik's own",
                                            devtools.port());
    // Naming a local origin in the call is enough for other ports, as the tests above rely on, but
    // not for this one.
    EXPECT_EQ(outcome(fetch(tool, devtools.url("/json/version"))), refusal);
    LoopbackServer proxy;
    proxy.set_handler([](const test::RecordedRequest&) { return ScriptedResponse::text(200, "proxied"); });
    {
        test::EnvGuard http_proxy("http_proxy", proxy.base_url());
        NoProxyExemptions direct_for_nothing;
        // The same text as without a proxy: the port is refused before the choice of route makes a
        // difference.
        EXPECT_EQ(outcome(fetch(tool, devtools.url("/json/list"))), refusal);
    }
    EXPECT_EQ(devtools.connections_accepted(), 0u);
    // The proxy must not be contacted either, since it could pass the request on to the port.
    EXPECT_EQ(proxy.connections_accepted(), 0u);
}

}  // namespace
}  // namespace orvik::web

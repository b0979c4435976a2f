// The forwarding proxy behind an upstream proxy: what reaches the upstream, and what never does.
#include "browser/proxy.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"
#include "util/unique_fd.hpp"
#include "web/own_ports.hpp"

namespace orvik::browser {
namespace {

// One request sent to the proxy on a connection of its own; the whole answer.
std::string ask(std::uint16_t port, const std::string& request) {
    util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return "no connection";
    timeval limit{10, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) return "not sent";
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, std::size_t(n));
    return answer;
}

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// orvik's own ports (another session's proxy, the proxy itself) stay out of
// reach behind an upstream proxy too, approved or not; an approved origin and
// a public one go on to the upstream.
TEST(ForwardingProxy, BehindAnUpstreamProxyOwnPortsAreRefusedApprovedOrNot) {
    test::LoopbackServer upstream;
    upstream.set_handler([](const test::RecordedRequest& r) { return test::ScriptedResponse::text(200, "upstream " + r.target); });
    test::LoopbackServer devtools, service;
    const web::OwnPorts held({int(devtools.port())});
    const http::ProxyEnvironment upstream_proxy(
        {{"http_proxy", upstream.base_url()}, {"https_proxy", upstream.base_url()}});
    auto ledger = std::make_shared<OriginLedger>();
    const auto no_dns = [](const std::string&) { return std::vector<std::string>{}; };
    auto proxy = ForwardingProxy::start(ledger, no_dns, [&] { return upstream_proxy; });
    ASSERT_TRUE(proxy) << proxy.error().display();
    (*proxy)->admit_process_tree(::getpid());  // this process stands in for the browser
    const int own = (*proxy)->port();
    for (const int port : {int(devtools.port()), own, int(service.port())}) {
        ledger->approve(web::make_origin("http", "127.0.0.1", port), {"127.0.0.1"});
        ledger->approve(web::make_origin("", "127.0.0.1", port), {"127.0.0.1"});
    }

    const struct {
        std::string request;
        const char* status;
    } cases[] = {
        {fmt::format("GET http://127.0.0.1:{}/json/version HTTP/1.1\r\nHost: x\r\n\r\n", devtools.port()),
         "HTTP/1.1 403 Forbidden"},
        {fmt::format("GET http://localhost:{}/json/version HTTP/1.1\r\nHost: x\r\n\r\n", devtools.port()),
         "HTTP/1.1 403 Forbidden"},
        {fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", devtools.port()),
         "HTTP/1.1 403 Forbidden"},
        {fmt::format("GET http://127.0.0.1:{}/ HTTP/1.1\r\nHost: x\r\n\r\n", own), "HTTP/1.1 403 Forbidden"},
        {fmt::format("GET http://127.0.0.1:{}/data HTTP/1.1\r\nHost: x\r\n\r\n", service.port()),
         "HTTP/1.1 200 OK"},  // approved, so the upstream proxy takes it
        {"GET http://elsewhere.test/page HTTP/1.1\r\nHost: elsewhere.test\r\n\r\n", "HTTP/1.1 200 OK"},
    };
    for (const auto& c : cases) EXPECT_EQ(status_line(ask((*proxy)->port(), c.request)), c.status) << c.request;

    const auto seen = upstream.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, fmt::format("http://127.0.0.1:{}/data", service.port()));
    EXPECT_EQ(seen[1].target, "http://elsewhere.test/page");
    EXPECT_EQ(devtools.connections_accepted(), 0u);
}

// An upstream proxy written as an IPv6 literal is reached (here the IPv4-mapped
// form of the loopback upstream, the one IPv6 literal a 127.0.0.1 server answers on).
TEST(ForwardingProxy, UpstreamProxyAsAnIpv6Literal) {
    test::LoopbackServer upstream;
    upstream.set_handler([](const test::RecordedRequest& r) { return test::ScriptedResponse::text(200, "upstream " + r.target); });
    const std::string literal = fmt::format("http://[::ffff:127.0.0.1]:{}", upstream.port());
    const http::ProxyEnvironment upstream_proxy({{"http_proxy", literal}, {"https_proxy", literal}});
    auto proxy = ForwardingProxy::start(std::make_shared<OriginLedger>(),
                                        [](const std::string&) { return std::vector<std::string>{}; },
                                        [&] { return upstream_proxy; });
    ASSERT_TRUE(proxy) << proxy.error().display();
    (*proxy)->admit_process_tree(::getpid());
    const auto answer = ask((*proxy)->port(), "GET http://elsewhere.test/page HTTP/1.1\r\nHost: elsewhere.test\r\n\r\n");
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK") << answer;
    ASSERT_EQ(upstream.request_count(), 1u);
    EXPECT_EQ(upstream.requests()[0].target, "http://elsewhere.test/page");
}

}  // namespace
}  // namespace orvik::browser

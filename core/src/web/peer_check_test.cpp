// The connected-address rule on each hop.
#include "web/peer_check.hpp"

#include <gtest/gtest.h>

#include "http/client.hpp"
#include "web/own_ports.hpp"
#include "support/temp_dir.hpp"

namespace orvik::web {
namespace {

// Feeds fixed origins, peer addresses and proxy settings to the hop checks and looks at whether a
// refusal comes back: a value means refused, an empty optional means the hop may go ahead. The
// table cases call the lower checks directly with a hand-made approved list, and those about
// proxied destinations add a fake resolver. The proxy exemption is tested through the function
// that connected_address_check returns, which consults the environment when called and not when
// built. Held ports and environment variables are shared by the process, so the tests confine them
// to a block.
TEST(PeerCheck, ConnectedAddressPerDestination) {
    // The odd spelling is deliberate: the rows below match it with "localhost", so they also need
    // make_origin to drop the case and the final dot.
    const std::vector<Origin> local_app = {make_origin("http", "LocalHost.", 3000)};
    const std::vector<Origin> none;
    const struct {
        Origin destination;
        const char* ip;
        // Rows refer to the two vectors above and do not copy them, so those must be declared
        // first and outlive the table.
        const std::vector<Origin>& approved;
        bool refused;
    } cases[] = {
        {make_origin("https", "example.com", 443), "93.184.216.34", none, false},  // public stays public
        {make_origin("http", "localhost", 3000), "::1", local_app, false},        // the approved origin itself
        {make_origin("", "localhost", 3000), "127.0.0.1", local_app, false},      // a tunnel to it
        {make_origin("https", "localhost", 3000), "127.0.0.1", local_app, true},  // another scheme
        {make_origin("http", "localhost", 3001), "127.0.0.1", local_app, true},   // another port
        {make_origin("http", "127.0.0.1", 3000), "127.0.0.1", local_app, true},   // another name
        {make_origin("https", "example.com", 443), "127.0.0.1", none, true},      // a public name resolving inward
        {make_origin("http", "evil.example", 80), "169.254.169.254", local_app, true},
        {make_origin("http", "10.0.0.5", 80), "10.0.0.5", none, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check_connected_address(c.destination, c.ip, c.approved).has_value(), c.refused)
            << c.destination.text() << " " << c.ip;
    // Pins the whole message, with the host in its normal form and not as it was typed.
    EXPECT_EQ(check_connected_address(make_origin("http", "Evil.Example.", 8080), "10.0.0.1", none),
              "refused to connect to http://evil.example:8080 at the local or private address 10.0.0.1: that "
              "origin has not been approved");
}

// Approval compares origins, so two spellings of one destination have to end up equal. The cases
// cover a shortened IPv6 address, a hexadecimal IPv4 one, letter case, a final dot and the default
// ports 80 and 443.
TEST(PeerCheck, OriginsHaveOneSpellingPerDestination) {
    EXPECT_EQ(origin_of("http://[0:0::1]/x")->text(), "http://[::1]:80");
    EXPECT_EQ(origin_of("HTTPS://0x7f.1/")->text(), "https://127.0.0.1:443");
    EXPECT_EQ(origin_of("http://LOCALHOST.:8080/")->text(), "http://localhost:8080");
    EXPECT_EQ(make_origin("", "127.0.0.1", 5).text(), "127.0.0.1:5");
    EXPECT_FALSE(origin_of("not a url"));
}

// WebFetch's rule: only the URL's own origin, and only when its host is local by name.
TEST(PeerCheck, ARequestApprovesOnlyTheOriginItNames) {
    const auto check = connected_address_check("http://localhost:3000/start");
    // Another path on the same origin stays approved; the next case changes just the port and is
    // refused.
    EXPECT_FALSE(check({"http://localhost:3000/next", "127.0.0.1", 3000}));
    EXPECT_TRUE(check({"http://localhost:3001/", "127.0.0.1", 3001}));
    // The named host is public, so nothing is approved and the local address is refused even for
    // the very URL that was asked for.
    EXPECT_TRUE(connected_address_check("https://example.com/")({"https://example.com/", "127.0.0.1", 443}));
}

TEST(PeerCheck, OnlyTheProxyOfTheHopIsExempt) {
    const auto check = connected_address_check("http://example.com/");
    const http::Peer plain{"http://example.com/", "127.0.0.1", 3128};
    const http::Peer tls{"https://example.com/", "127.0.0.1", 3128};
    EXPECT_TRUE(check(plain)) << "no proxy configured";
    {
        test::EnvGuard proxy("https_proxy", "127.0.0.1:3128");
        // The check was built before the variable was set, so this also shows that proxies are
        // looked up on each call. The address is local, but address and port match the proxy of an
        // https hop.
        EXPECT_FALSE(check(tls));
        EXPECT_TRUE(check(plain)) << "plain http does not go through https_proxy";
        // Port 6379 is not the proxy's 3128, so is_configured_proxy says no before it compares
        // addresses.
        EXPECT_TRUE(check({"https://example.com/", "127.0.0.1", 6379})) << "another port of the same address";
    }
    {
        test::EnvGuard proxy("ALL_PROXY", "http://localhost");
        EXPECT_TRUE(check(plain)) << "a proxy named without a port is on 1080";
        EXPECT_FALSE(check({"http://example.com/", "127.0.0.1", 1080})) << "resolved by name";
        EXPECT_TRUE(check({"http://example.com/", "10.1.1.1", 1080}));
    }
    {
        test::EnvGuard proxy("http_proxy", "http://127.0.0.1:3128");
        test::EnvGuard no_proxy("no_proxy", "example.com");
        EXPECT_TRUE(check(plain)) << "a host no_proxy exempts goes direct";
    }
}

// Through a proxy only the name can be judged: by what it says and by where
// this machine would resolve it; a name that does not resolve here is left to the proxy.
TEST(PeerCheck, ThroughAProxyAHostIsLocalByNameOrByTheLocalResolver) {
    const Resolver resolve = [](const std::string& host) -> std::vector<std::string> {
        // The private address comes second, so a check that looked at the first one alone would
        // miss it.
        if (host == "inward.test") return {"203.0.113.5", "10.1.2.3"};
        if (host == "public.test") return {"203.0.113.5"};
        return {};
    };
    // Approval covers port 80 alone, which is why the row for the same host on 8080 is refused.
    const std::vector<Origin> approved = {make_origin("http", "inward.test", 80)};
    const struct {
        Origin destination;
        bool local;
        bool refused;
    } cases[] = {
        {make_origin("http", "127.0.0.1", 8002), true, true},
        {make_origin("http", "localhost", 8002), true, true},
        {make_origin("http", "app.localhost", 8002), true, true},
        {make_origin("http", "[::1]", 8003), true, true},
        {make_origin("", "127.0.0.1", 8002), true, true},  // a CONNECT
        {make_origin("http", "100.64.1.1", 80), true, true},
        {make_origin("http", "inward.test", 8080), true, true},
        {make_origin("http", "inward.test", 80), true, false},  // approved
        {make_origin("http", "public.test", 80), false, false},
        {make_origin("http", "unknown.test", 80), false, false},  // the proxy's to resolve
    };
    for (const auto& c : cases) {
        // Both answers are checked because they differ in one row: an approved host is still
        // local, yet not refused.
        EXPECT_EQ(is_local_through_proxy(c.destination.host, resolve), c.local) << c.destination.text();
        EXPECT_EQ(check_proxied_destination(c.destination, approved, resolve).has_value(), c.refused)
            << c.destination.text();
    }
    EXPECT_EQ(check_proxied_destination(make_origin("http", "127.0.0.1", 8002), {}, resolve),
              "refused to reach http://127.0.0.1:8002 through the proxy: it is a local or private origin that has not "
              "been approved");
}

// orvik's own ports on this machine stay refused when approved, on either path.
TEST(PeerCheck, OwnPortsAreRefusedApprovedOrNot) {
    const auto devtools = make_origin("http", "127.0.0.1", 9222);
    const std::vector<Origin> approved = {devtools};
    // Resolves nothing, so the hosts below must be recognized as local by name.
    const Resolver no_dns = [](const std::string&) { return std::vector<std::string>{}; };
    // Baseline: approval is enough while no holder is alive, so the refusals in the block below
    // come from the held port.
    EXPECT_FALSE(check_connected_address(devtools, "127.0.0.1", approved));
    {
        OwnPorts held({9222});
        EXPECT_EQ(check_connected_address(devtools, "127.0.0.1", approved),
                  "refused to connect to http://127.0.0.1:9222: port 9222 on this machine is one of orvik's own");
        EXPECT_TRUE(check_proxied_destination(devtools, approved, no_dns));
        EXPECT_TRUE(check_proxied_destination(make_origin("", "localhost", 9222), approved, no_dns));
        // The address is public, so the port is not even compared with the held ones.
        EXPECT_FALSE(check_connected_address(make_origin("https", "example.com", 9222), "93.184.216.34", {}))
            << "the same port elsewhere is not orvik's";
    }
    EXPECT_FALSE(check_connected_address(devtools, "127.0.0.1", approved)) << "released with its holder";
}

}  // namespace
}  // namespace orvik::web

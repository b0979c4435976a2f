// The connected-address rule on each hop.
#include "web/peer_check.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace orvik::web {
namespace {

TEST(PeerCheck, ConnectedAddressPerHop) {
    const struct {
        const char* hop;
        const char* ip;
        const char* named;
        bool refused;
    } cases[] = {
        {"example.com", "93.184.216.34", "example.com", false},  // public stays public
        {"127.0.0.1", "127.0.0.1", "127.0.0.1", false},          // the approved local host itself
        {"LOCALHOST", "::1", "localhost.", false},
        {"cdn.example", "8.8.8.8", "127.0.0.1", false},          // a local page redirecting outward
        {"example.com", "127.0.0.1", "example.com", true},       // a public name that resolves inward
        {"evil.example", "169.254.169.254", "127.0.0.1", true},  // redirected onward from a local host
        {"10.0.0.5", "10.0.0.5", "127.0.0.1", true},             // a different private host
        {"localhost", "127.0.0.1", "127.0.0.1", true},           // another name than the approved one
    };
    for (const auto& c : cases)
        EXPECT_EQ(check_connected_address(c.hop, c.ip, c.named).has_value(), c.refused)
            << c.hop << " " << c.ip << " " << c.named;
    EXPECT_EQ(check_connected_address("evil.example", "10.0.0.1", "evil.example"),
              "refused to connect to the local or private address 10.0.0.1 for host evil.example: only a URL that "
              "names a local or private host itself may reach one, and it needs approval");
}

TEST(PeerCheck, OnlyTheConfiguredProxyIsExempt) {
    const auto check = connected_address_check("example.com");
    const http::Peer peer{"http://example.com/", "127.0.0.1", 3128};
    EXPECT_TRUE(check(peer)) << "no proxy configured";
    {
        test::EnvGuard proxy("https_proxy", "127.0.0.1:3128");
        EXPECT_FALSE(check(peer));
        EXPECT_TRUE(check({"http://example.com/", "127.0.0.1", 6379})) << "another port of the same address";
    }
    {
        test::EnvGuard proxy("ALL_PROXY", "http://localhost");
        EXPECT_FALSE(check(peer)) << "a proxy named without a port, resolved";
        EXPECT_TRUE(check({"http://example.com/", "10.1.1.1", 3128}));
    }
}

}  // namespace
}  // namespace orvik::web

// The local and private ranges on host names, literals and connected peers.
#include "web/address_policy.hpp"

#include <gtest/gtest.h>

namespace orvik::web {
namespace {

// Pins down the address policy from two sides: whole hosts as a URL writes them, and bare numeric
// addresses as a connection reports them. The host table goes through name normalisation first,
// while the second test calls the address check directly.
TEST(AddressPolicy, HostsAndLiterals) {
    const struct {
        const char* host;
        bool local;
    } cases[] = {
        {"localhost", true},
        {"LocalHost.", true},
        {"app.localhost", true},
        {"127.0.0.1", true},
        {"127.8.9.10", true},
        {"0x7f.1", true},
        {"2130706433", true},
        {"127.0.0.1.", true},
        {"10.1.2.3", true},
        {"172.16.0.1", true},
        {"172.31.255.255", true},
        {"172.32.0.1", false},
        {"172.15.255.255", false},
        {"192.168.1.1", true},
        {"192.169.0.1", false},
        {"169.254.169.254", true},
        {"0.0.0.0", true},
        {"[::1]", true},
        {"[0:0::1]", true},
        {"::", true},
        {"[::]", true},
        {"[fc00::1]", true},
        {"[fd00::1]", true},
        {"[fdff::1]", true},
        {"[fe80::1]", true},
        {"[febf::1]", true},
        {"[fec0::1]", false},
        {"[::ffff:127.0.0.1]", true},
        {"[::ffff:7f00:1]", true},
        {"[::ffff:8.8.8.8]", false},
        {"[2001:db8::1]", false},
        {"8.8.8.8", false},
        {"example.com", false},
        {"localhost.example.com", false},
        {"notlocalhost", false},
        {"deadbeef.cafe", false},
        {"127.0.0.1.nip.io", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_local_or_private_host(c.host), c.local) << c.host;
}

TEST(AddressPolicy, ConnectedAddresses) {
    EXPECT_TRUE(is_local_or_private_address("127.0.0.1"));
    EXPECT_TRUE(is_local_or_private_address("fe80::1%eth0"));
    EXPECT_TRUE(is_local_or_private_address("::ffff:10.0.0.1"));
    EXPECT_FALSE(is_local_or_private_address("93.184.216.34"));
    EXPECT_FALSE(is_local_or_private_address("2606:2800:220:1::"));
    EXPECT_FALSE(is_local_or_private_address("localhost")) << "a name is no address";
}

}  // namespace
}  // namespace orvik::web

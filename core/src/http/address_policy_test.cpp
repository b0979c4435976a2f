// The loopback and local or private ranges on host names, literals and connected peers.
#include "http/address_policy.hpp"

#include <gtest/gtest.h>

namespace orvik::http {
namespace {

// Each spelling with its answer to both questions; the rows from "127.0.0.2"
// on are where earlier rules disagreed.
TEST(AddressPolicy, HostsAndLiterals) {
    const struct {
        const char* host;
        bool loopback;
        bool local;
    } cases[] = {
        {"localhost", true, true},
        {"LocalHost", true, true},
        {"LocalHost.", false, true},
        {"app.localhost", false, true},
        {"127.0.0.1", true, true},
        {"127.0.0.2", true, true},
        {"127.8.9.10", true, true},
        {"127.255.255.255", true, true},
        {"128.0.0.1", false, false},
        {"0x7f.1", false, true},  // the URL parser gives such hosts in dotted decimal
        {"2130706433", false, true},
        {"127.0.0.1.", false, true},
        {"[::1]", true, true},
        {"::1", true, true},
        {"[0:0::1]", true, true},
        {"[::ffff:127.0.0.1]", true, true},
        {"[::ffff:7f00:2]", true, true},
        {"[::ffff:10.0.0.1]", false, true},
        {"[::1%lo]", false, true},
        {"10.1.2.3", false, true},
        {"172.16.0.1", false, true},
        {"172.31.255.255", false, true},
        {"172.32.0.1", false, false},
        {"172.15.255.255", false, false},
        {"192.168.1.1", false, true},
        {"192.169.0.1", false, false},
        {"169.254.169.254", false, true},
        {"0.0.0.0", false, true},
        {"100.64.0.1", false, true},
        {"100.127.255.255", false, true},
        {"100.128.0.1", false, false},
        {"100.63.255.255", false, false},
        {"198.18.0.1", false, true},
        {"198.19.255.255", false, true},
        {"198.20.0.1", false, false},
        {"198.17.255.255", false, false},
        {"::", false, true},
        {"[::]", false, true},
        {"[fc00::1]", false, true},
        {"[fdff::1]", false, true},
        {"[fe80::1]", false, true},
        {"[febf::1]", false, true},
        {"[fec0::1]", false, true},
        {"[feff::1]", false, true},
        {"[ff02::1]", false, false},
        {"[64:ff9b::7f00:1]", false, true},
        {"[64:ff9b::10.1.2.3]", false, true},
        {"[64:ff9b::a9fe:a9fe]", false, true},
        {"[64:ff9b::8.8.8.8]", false, false},
        {"[64:ff9b:1::7f00:1]", false, false},
        {"[::ffff:8.8.8.8]", false, false},
        {"[2001:db8::1]", false, false},
        {"8.8.8.8", false, false},
        {"example.com", false, false},
        {"localhost.example.com", false, false},
        {"notlocalhost", false, false},
        {"deadbeef.cafe", false, false},
        {"127.0.0.1.nip.io", false, false},
        {"", false, false},
    };
    // Both questions are put to each spelling, and a failed expectation prints the host and lets
    // the remaining rows run.
    for (const auto& c : cases) {
        EXPECT_EQ(is_loopback(c.host), c.loopback) << c.host;
        EXPECT_EQ(is_local_or_private_host(c.host), c.local) << c.host;
    }
}

// These go straight to the address check, without the host normalisation the table above passes
// through. The texts are plain numeric forms without brackets, one of them with an IPv6 zone.
TEST(AddressPolicy, ConnectedAddresses) {
    EXPECT_TRUE(is_local_or_private_address("127.0.0.1"));
    EXPECT_TRUE(is_local_or_private_address("fe80::1%eth0"));
    EXPECT_TRUE(is_local_or_private_address("::ffff:10.0.0.1"));
    // The last two groups are the bytes c0 a8 01 01, so this carries 192.168.1.1.
    EXPECT_TRUE(is_local_or_private_address("64:ff9b::c0a8:101"));
    EXPECT_FALSE(is_local_or_private_address("93.184.216.34"));
    // A global IPv6 address that carries no IPv4 one and matches none of the local prefixes.
    EXPECT_FALSE(is_local_or_private_address("2606:2800:220:1::"));
    // "localhost" is recognised only by the host functions, which compare the name before they try
    // to read an address.
    EXPECT_FALSE(is_local_or_private_address("localhost")) << "a name is no address";
}

}  // namespace
}  // namespace orvik::http

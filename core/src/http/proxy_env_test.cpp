// Which proxy of the environment a request goes through, and which hosts no_proxy exempts.
#include "http/proxy_env.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "support/temp_dir.hpp"

namespace orvik::http {
namespace {

// Checks which proxy and which exemption follow from given variables, case by case against
// expected answers. Environment applies a case to the process's own variables, proxy_for or
// bypassed then reads them, and shown turns a proxy into text to compare. Each case sets or unsets
// all eight names of kVariables, so values already present on the machine do not leak into the
// tables. The last test turns to values that must not follow the environment.
constexpr const char* kVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                      "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

using Vars = std::vector<std::pair<const char*, const char*>>;

// Sets exactly the given variables; the others of kVariables are unset.
struct Environment {
    explicit Environment(const Vars& set) {
        for (const char* name : kVariables) {
            std::optional<std::string> value;
            // Compares text, not pointers, since both sides are C strings. A name given twice
            // takes its last value; one not given leaves `value` empty.
            for (const auto& [n, v] : set)
                if (std::string_view(n) == name) value = v;
            guards.push_back(std::make_unique<test::EnvGuard>(name, value));
        }
    }
    std::vector<std::unique_ptr<test::EnvGuard>> guards;
};

std::string shown(const std::optional<Proxy>& proxy) {
    if (!proxy) return "direct";
    return proxy->scheme + "://" + proxy->host + ":" + std::to_string(proxy->port);
}

TEST(ProxyEnv, WhichVariableAppliesAndItsPort) {
    const struct {
        Vars env;
        const char* scheme;
        const char* expected;
    } cases[] = {
        {{}, "http", "direct"},
        {{{"http_proxy", "http://p:3128"}}, "http", "http://p:3128"},
        {{{"http_proxy", "http://p:3128"}}, "https", "direct"},
        {{{"HTTP_PROXY", "http://p:3128"}}, "http", "direct"},  // never read upper case for http
        {{{"https_proxy", "p:3128"}}, "https", "http://p:3128"},
        {{{"https_proxy", "p:3128"}}, "http", "direct"},
        {{{"HTTPS_PROXY", "p:3128"}}, "https", "http://p:3128"},
        {{{"https_proxy", "http://a:1"}, {"HTTPS_PROXY", "http://b:2"}}, "https", "http://a:1"},
        {{{"ALL_PROXY", "http://localhost"}}, "http", "http://localhost:1080"},
        {{{"all_proxy", "socks5h://s"}, {"ALL_PROXY", "http://b:2"}}, "https", "socks5h://s:1080"},
        {{{"https_proxy", "https://secure"}}, "https", "https://secure:443"},
        {{{"http_proxy", ""}, {"all_proxy", "http://a:1"}}, "http", "http://a:1"},
        {{{"http_proxy", "http://[::1]:8"}}, "HTTP", "http://[::1]:8"},
        {{{"http_proxy", "http://a:1"}, {"no_proxy", "example.com"}}, "http", "direct"},
        {{{"http_proxy", "::::"}}, "http", "://:0"},  // unusable: libcurl fails the transfer
    };
    for (const auto& c : cases) {
        Environment env(c.env);
        EXPECT_EQ(shown(proxy_for(c.scheme, "www.example.com")), c.expected)
            << c.scheme << " with " << (c.env.empty() ? "nothing" : c.env[0].first);
    }
}

TEST(ProxyEnv, NoProxyRules) {
    const struct {
        const char* no_proxy;
        const char* host;
        bool bypassed;
    } cases[] = {
        {"*", "anything.example", true},
        {"*", "[::1]", true},
        {"a.example,*", "b.example", false},  // "*" exempts all only standing alone
        {"example.com", "example.com", true},
        {"example.com", "www.Example.COM", true},
        {"example.com", "www.example.com.", true},
        {".example.com", "example.com", true},
        {"example.com.", "www.example.com", true},
        {"example.com", "notexample.com", false},
        {"www.example.com", "example.com", false},
        {" a.example , example.com ", "x.example.com", true},
        {"a.example example.com", "example.com", true},  // blanks separate too
        {",,,", "example.com", false},
        {"localhost", "127.0.0.1", false},  // a name never matches an address
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"127.0.0.0/8", "127.9.9.9", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"192.168.0.0/23", "192.168.1.200", true},
        {"192.168.0.0/23", "192.168.2.1", false},
        {"::1", "[::1]", true},
        {"::1", "::1", true},
        {"fd00::/8", "[fd12::1]", true},
        {"fd00::/8", "[fe80::1]", false},
        {"127.0.0.1", "[::1]", false},
        {"example.com", "", false},
    };
    for (const auto& c : cases) {
        Environment env(Vars{{"no_proxy", c.no_proxy}});
        EXPECT_EQ(bypassed(c.host), c.bypassed) << c.no_proxy << " / " << c.host;
    }
    Environment upper(Vars{{"NO_PROXY", "example.com"}});
    EXPECT_TRUE(bypassed("example.com")) << "NO_PROXY when no_proxy is unset";
    // Sets the variables anew while `upper` still exists. NO_PROXY would exempt example.com, but
    // no_proxy is set and lists another host, so NO_PROXY does not count.
    Environment both(Vars{{"no_proxy", "a.example"}, {"NO_PROXY", "example.com"}});
    EXPECT_FALSE(bypassed("example.com")) << "no_proxy first";
}

// What threads go by: the values as start-up found them, or as handed in,
// whatever the environment says later.
TEST(ProxyEnv, SnapshotsKeepTheirValues) {
    // Clears the variables before the snapshot is asked for: the "direct" expected of it below
    // needs a snapshot without a usable http_proxy or all_proxy.
    Environment none(Vars{});
    const ProxyEnvironment& startup = startup_proxy_environment();
    const ProxyEnvironment handed({{"https_proxy", "http://127.0.0.1:3128"}, {"no_proxy", "internal.example"}});
    // Set after both values exist, so an answer with port 9 comes from a fresh read of the
    // environment.
    Environment later(Vars{{"http_proxy", "http://127.0.0.1:9"}, {"https_proxy", "http://127.0.0.1:9"}});
    EXPECT_EQ(shown(proxy_for("http", "example.com")), "http://127.0.0.1:9") << "the free function reads it now";
    EXPECT_EQ(shown(startup.proxy_for("http", "example.com")), "direct");
    EXPECT_EQ(shown(ProxyEnvironment::of_process().proxy_for("https", "example.com")), "http://127.0.0.1:9");
    EXPECT_EQ(shown(handed.proxy_for("https", "example.com")), "http://127.0.0.1:3128");
    EXPECT_EQ(shown(handed.proxy_for("https", "a.internal.example")), "direct");
    // `handed` has https_proxy but no all_proxy to fall back on, so http goes direct although the
    // environment now names an http proxy.
    EXPECT_EQ(shown(handed.proxy_for("http", "example.com")), "direct");
}

}  // namespace
}  // namespace orvik::http

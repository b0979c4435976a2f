// One reading of a URL's parts, and one spelling of its host.
#include "http/url.hpp"

#include <gtest/gtest.h>

namespace orvik::http {
namespace {

// The first row shows what is rewritten and what is kept: the scheme is lowered, the host keeps
// its case, "/a/../p" shrinks to "/p", and the fragment appears in no field.
TEST(Url, PartsAsLibcurlReadsThem) {
    const struct {
        const char* text;
        UrlReading reading;
        const char* scheme;
        const char* host;
        // Stays nullopt when the URL writes no port; the scheme's default is not filled in.
        std::optional<int> port;
        bool user_info;
        const char* path;
        std::optional<std::string> query;
    } cases[] = {
        {"HTTP://Example.COM:8080/a/../p?q=1#f", {}, "http", "Example.COM", 8080, false, "/p", "q=1"},
        {"https://0x7f.1", {}, "https", "127.0.0.1", std::nullopt, false, "/", std::nullopt},
        {"http://127.000.0.1/", {}, "http", "127.0.0.1", std::nullopt, false, "/", std::nullopt},
        {"http://2130706433:80/", {}, "http", "127.0.0.1", 80, false, "/", std::nullopt},
        {"http://[::1]:9/", {}, "http", "[::1]", 9, false, "/", std::nullopt},
        {"http://u:p@127.0.0.1/", {}, "http", "127.0.0.1", std::nullopt, true, "/", std::nullopt},
        {"http://@127.0.0.1/", {}, "http", "127.0.0.1", std::nullopt, true, "/", std::nullopt},
        {"http://127.0.0.1/a?b@evil.com", {}, "http", "127.0.0.1", std::nullopt, false, "/a", "b@evil.com"},
        {"proxy.lan:3128", {.guess_scheme = true}, "http", "proxy.lan", 3128, false, "/", std::nullopt},
        {"ws://127.0.0.1:9222/devtools/page/A?x", {.any_scheme = true}, "ws", "127.0.0.1", 9222, false,
         "/devtools/page/A", "x"},
    };
    for (const auto& c : cases) {
        const auto url = parse_url(c.text, c.reading);
        // Must be an ASSERT, since the lines below dereference url. The error text is evaluated
        // only when the check fails.
        ASSERT_TRUE(url) << c.text << ": " << url.error();
        EXPECT_EQ(url->scheme, c.scheme) << c.text;
        EXPECT_EQ(url->host, c.host) << c.text;
        EXPECT_EQ(url->port, c.port) << c.text;
        EXPECT_EQ(url->has_user_info, c.user_info) << c.text;
        EXPECT_EQ(url->path, c.path) << c.text;
        EXPECT_EQ(url->query, c.query) << c.text;
    }
}

TEST(Url, TextThatIsNoAbsoluteUrlWithAHost) {
    // libcurl itself accepts this URL; the refusal comes from parse_url's own host check.
    EXPECT_EQ(parse_url("file:///etc/passwd").error(), "No host part in the URL");
    // The first entry fails because the default reading does not guess a scheme, the port because
    // it exceeds 65535, and the last because its scheme is unknown to libcurl.
    for (const char* text : {"example.com/x", "not a url", "", "http://127.0.0.1:99999/", "gopher+x://h/"})
        EXPECT_FALSE(parse_url(text)) << text;
    EXPECT_FALSE(parse_url(std::string_view("http://a\0b/", 11)));
    // Whether libcurl speaks ws depends on its build, so this fails only if the default reading
    // accepts the URL while the wider one refuses it.
    EXPECT_FALSE(parse_url("ws://127.0.0.1:9/", {.any_scheme = false}) &&
                 !parse_url("ws://127.0.0.1:9/", {.any_scheme = true}))
        << "a scheme libcurl speaks is read either way";
}

// "::1" and "[0:0::1]" must share a key, as must "0x7f.1" and "2130706433". "deadbeef.cafe"
// consists of hex digits and a dot yet has to stay a name.
TEST(Url, OneSpellingPerHost) {
    const struct {
        const char* host;
        const char* key;
    } cases[] = {
        {"LocalHost.", "localhost"}, {"Example.COM", "example.com"}, {"[0:0::1]", "[::1]"},
        {"::1", "[::1]"},           {"[FE80::1%eth0]", "[fe80::1]"}, {"0x7f.1", "127.0.0.1"},
        {"2130706433", "127.0.0.1"}, {"127.0.0.1", "127.0.0.1"},     {"deadbeef.cafe", "deadbeef.cafe"},
    };
    for (const auto& c : cases) EXPECT_EQ(host_key(c.host), c.key) << c.host;
}

}  // namespace
}  // namespace orvik::http

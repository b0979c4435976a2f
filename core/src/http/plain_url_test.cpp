// The plain-http URL reader: which URLs it takes and how it resolves a Location.
#include "http/plain_url.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace orvik::http {
namespace {

TEST(PlainUrl, TakesOnlyUrlsEveryParserReadsAlike) {
    struct Case {
        const char* url;
        const char* target;  // nullptr: left to libcurl
        const char* authority;
        const char* text;
    };
    // The refused rows mostly differ from a valid URL in one detail, such as a leading zero, a
    // trailing dot, an underscore or a port just out of range. Where text is nullptr on an
    // accepted row, that field is not compared.
    const Case cases[] = {
        {"http://127.0.0.1:8080/v1/chat?x=1", "/v1/chat?x=1", "127.0.0.1:8080", "http://127.0.0.1:8080/v1/chat?x=1"},
        {"HTTP://LocalHost:9", "/", "LocalHost:9", "http://LocalHost:9/"},
        {"http://127.0.0.1:80?q", "/?q", "127.0.0.1", "http://127.0.0.1:80/?q"},
        {"http://[::1]:5/a/../b/./c#frag", "/b/c", "[::1]:5", "http://[::1]:5/b/c#frag"},
        {"http://models.local/%7e'(x)*!$&+,;=:@", "/%7e'(x)*!$&+,;=:@", "models.local", nullptr},
        {"http://a/../../x", "/x", "a", "http://a/x"},
        {"https://127.0.0.1/", nullptr, nullptr, nullptr},
        {"http://user@127.0.0.1/", nullptr, nullptr, nullptr},
        {"http://127.0.0.01/", nullptr, nullptr, nullptr},
        {"http://2130706433/", nullptr, nullptr, nullptr},
        {"http://0x7f.1/", nullptr, nullptr, nullptr},
        {"http://host./", nullptr, nullptr, nullptr},
        {"http://[0:0::1]/", nullptr, nullptr, nullptr},
        {"http://[::1/", nullptr, nullptr, nullptr},
        {"http://h:0/", nullptr, nullptr, nullptr},
        {"http://h:65536/", nullptr, nullptr, nullptr},
        {"http://h:/", nullptr, nullptr, nullptr},
        {"http://h/a b", nullptr, nullptr, nullptr},
        {"http://h/%zz", nullptr, nullptr, nullptr},
        {"http://h/a\"b", nullptr, nullptr, nullptr},
        {"http://h/a#b#c", nullptr, nullptr, nullptr},
        {"http://h_x/", nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        const auto url = plain::parse_url(c.url);
        // No expected target means that parse_url must refuse the URL, so there are no fields to
        // compare.
        if (!c.target) {
            EXPECT_FALSE(url) << c.url;
            continue;
        }
        // Ends the test on failure, because the lines below read through the optional.
        ASSERT_TRUE(url) << c.url;
        EXPECT_EQ(url->target, c.target) << c.url;
        EXPECT_EQ(url->authority(), c.authority) << c.url;
        if (c.text) {
            EXPECT_EQ(url->text, c.text) << c.url;
        }
    }
    // A name under .local may need a resolver, so it must not count as an address that can be
    // connected to directly.
    EXPECT_TRUE(plain::parse_url("http://localhost:1/")->is_numeric_or_localhost());
    EXPECT_TRUE(plain::parse_url("http://[::1]/")->is_numeric_or_localhost());
    EXPECT_FALSE(plain::parse_url("http://models.local/")->is_numeric_or_localhost());
}

TEST(PlainUrl, ResolvesLocationsAgainstTheUrlTheyCameFrom) {
    // The base has a directory, a last segment and a query, so the rows can show which of them
    // each kind of reference keeps: "?x=2" replaces only the query, while "#top" keeps it.
    const auto base = *plain::parse_url("http://127.0.0.1:9/a/b?q=1");
    // A reference with a scheme of its own comes back unchanged, even "file:"; refusing it is left
    // to whoever reads the result, and parse_url takes nothing but http.
    const std::pair<const char*, const char*> cases[] = {
        {"/new", "http://127.0.0.1:9/new"},
        {"c", "http://127.0.0.1:9/a/c"},
        {"../c?z", "http://127.0.0.1:9/a/../c?z"},
        {"?x=2", "http://127.0.0.1:9/a/b?x=2"},
        {"#top", "http://127.0.0.1:9/a/b?q=1#top"},
        {"//other:1/p", "http://other:1/p"},
        {"https://secure/x", "https://secure/x"},
        {"file:///etc/passwd", "file:///etc/passwd"},
        {"/a b/\xc3\xa9", "http://127.0.0.1:9/a%20b/%C3%A9"},
    };
    for (const auto& [location, expected] : cases) EXPECT_EQ(plain::resolve_reference(base, location), expected);
    // Resolving leaves "/a/../c" in the URL, and the second parse reduces it to "/c", so both
    // steps together give the final address.
    EXPECT_EQ(plain::parse_url(plain::resolve_reference(base, "../c?z"))->text, "http://127.0.0.1:9/c?z");
}
}  // namespace
}  // namespace orvik::http

// URI reference resolution and JSON Pointer fragments.
#include "schema/uri.hpp"

#include <gtest/gtest.h>

namespace orvik::schema {
namespace {

// Each reference is merged by dropping the base path after its last "/" and then removing dot
// segments. "../g" on "/b/c/d;p" becomes "/b/c/../g", then "/b/g". A ".." with no segment left to
// remove is discarded, so "../../../g" ends at "/g". An absolute reference replaces the base
// entirely, and a base with no path gets a "/" before the merged name.
TEST(ResolveUri, FollowsRfc3986) {
    struct Case {
        const char* base;
        const char* reference;
        const char* expected;
    };
    const Case cases[] = {
        // RFC 3986 section 5.4 examples.
        {"http://a/b/c/d;p?q", "g", "http://a/b/c/g"},
        {"http://a/b/c/d;p?q", "./g", "http://a/b/c/g"},
        {"http://a/b/c/d;p?q", "g/", "http://a/b/c/g/"},
        {"http://a/b/c/d;p?q", "/g", "http://a/g"},
        {"http://a/b/c/d;p?q", "//g", "http://g"},
        {"http://a/b/c/d;p?q", "?y", "http://a/b/c/d;p?y"},
        {"http://a/b/c/d;p?q", "#s", "http://a/b/c/d;p?q#s"},
        {"http://a/b/c/d;p?q", "", "http://a/b/c/d;p?q"},
        {"http://a/b/c/d;p?q", "..", "http://a/b/"},
        {"http://a/b/c/d;p?q", "../g", "http://a/b/g"},
        {"http://a/b/c/d;p?q", "../../../g", "http://a/g"},
        {"http://a/b/c/d;p?q", "g;x=1/../y", "http://a/b/c/y"},
        // What schemas do with them.
        {"", "#/definitions/a", "#/definitions/a"},
        {"", "item.json", "item.json"},
        {"http://localhost:1234/", "baseUriChange/", "http://localhost:1234/baseUriChange/"},
        {"http://localhost:1234", "folder/x.json", "http://localhost:1234/folder/x.json"},
        {"urn:uuid:deadbeef-1234", "#/$defs/bar", "urn:uuid:deadbeef-1234#/$defs/bar"},
        {"file:///folder/file.json", "#/$defs/x", "file:///folder/file.json#/$defs/x"},
        {"http://x/y", "https://json-schema.org/draft/2020-12/schema", "https://json-schema.org/draft/2020-12/schema"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolve_uri(c.base, c.reference), c.expected) << c.base << " + " << c.reference;
    }
}

TEST(PointerFragment, DecodesAndRejects) {
    using Tokens = std::vector<std::string>;
    // An empty fragment points at the whole document and has no tokens, while "/" holds one token
    // that is the empty string.
    EXPECT_EQ(decode_pointer_fragment(""), Tokens{});
    EXPECT_EQ(decode_pointer_fragment("/"), Tokens{""});
    EXPECT_EQ(decode_pointer_fragment("/a~1b/c~0d/0"), (Tokens{"a/b", "c~d", "0"}));
    // "%25" decodes to "%" and "%22" to a double quote.
    EXPECT_EQ(decode_pointer_fragment("/percent%25field/a%22b"), (Tokens{"percent%field", "a\"b"}));
    EXPECT_EQ(decode_pointer_fragment("//x"), (Tokens{"", "x"}));
    // A pointer that isn't empty must start with "/".
    EXPECT_FALSE(decode_pointer_fragment("a/b"));
    // Only "~0" and "~1" are valid escapes; "%" needs two hex digits after it.
    EXPECT_FALSE(decode_pointer_fragment("/a~2"));
    EXPECT_FALSE(decode_pointer_fragment("/a%2"));
    EXPECT_FALSE(decode_pointer_fragment("/a%zz"));
}

TEST(PointerFragment, EscapesTokens) {
    std::string pointer;
    append_pointer_token(pointer, "a/b");
    append_pointer_token(pointer, "~");
    // An empty token still adds its "/", so it survives decoding as a token.
    append_pointer_token(pointer, "");
    EXPECT_EQ(pointer, "/a~1b/~0/");
}

}  // namespace
}  // namespace orvik::schema

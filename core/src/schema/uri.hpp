// URI reference resolution (RFC 3986) and JSON Pointer fragments, as schema "$id" and "$ref" need them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::schema {

// Resolves `reference` against `base`; either may be relative or empty.
std::string resolve_uri(std::string_view base, std::string_view reference);

// The URI without its fragment, and the fragment (without "#"); no "#" gives an empty fragment.
struct UriParts {
    std::string_view document;
    std::string_view fragment;
    bool has_fragment = false;
};
UriParts split_fragment(std::string_view uri);

// The reference tokens of a JSON Pointer fragment ("/a~1b/0"), percent-decoded and
// unescaped; nothing when it is malformed.
std::optional<std::vector<std::string>> decode_pointer_fragment(std::string_view fragment);

// Appends one reference token to a JSON Pointer, escaping "~" and "/".
void append_pointer_token(std::string& pointer, std::string_view token);

}  // namespace orvik::schema

// The head of an HTTP message as the browser's proxy reads and rewrites it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvik::browser {

// The first line and the header fields of a request or response, names as sent.
struct MessageHead {
    std::string first_line;
    std::vector<std::pair<std::string, std::string>> fields;

    // The first field of that name, compared without ASCII case.
    const std::string* field(std::string_view name) const;
    // Whether the field's value lists `token` among its comma-separated items, ignoring case.
    bool has_token(std::string_view name, std::string_view token) const;
};

MessageHead parse_head(std::string_view text);

// The head with the hop-by-hop fields replaced: the proxy never keeps a connection
// for a second request, so one connection of the browser is one destination.
std::string rewrite_head(const std::string& first_line, const MessageHead& head, bool upgrade);

}  // namespace orvik::browser

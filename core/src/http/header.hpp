// One HTTP header, as sent or received.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvik::http {

struct Header {
    std::string name;
    std::string value;
    bool operator==(const Header&) const = default;
};

// A received field line ("Name: value", its line break already gone) split at
// its first colon, both sides without the blanks around them; nullopt when it
// holds no colon. The one splitter for every HTTP head orvik reads.
std::optional<Header> split_header_field(std::string_view line);

}  // namespace orvik::http

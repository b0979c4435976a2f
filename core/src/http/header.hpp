// One HTTP header, as sent or received.
#pragma once

#include <string>

namespace orvik::http {

struct Header {
    std::string name;
    std::string value;
    bool operator==(const Header&) const = default;
};

}  // namespace orvik::http

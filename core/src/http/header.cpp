// Splitting a received header field line.
#include "http/header.hpp"

#include "util/ascii.hpp"

namespace orvik::http {

std::optional<Header> split_header_field(std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return Header{std::string(util::trim_ows(line.substr(0, colon))), std::string(util::trim_ows(line.substr(colon + 1)))};
}

}  // namespace orvik::http

// Small helpers the browser tools share: clock, I/O errors, domain lists, URLs, base64.
#pragma once

#include "web/origin.hpp"

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/error.hpp"

namespace orvik::browser {

// Milliseconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t unix_millis_now();

// An I/O failure as the tool error of tool "Browser", its text unchanged.
AgentError browser_io_error(std::string message);

// The `allowed_domains` / `prohibited_domains` argument: nullopt when absent,
// else its entries trimmed, without leading dots, ASCII-lowered, blanks
// dropped. Validation "`{key}` must be an array of strings" otherwise.
Result<std::optional<std::vector<std::string>>> read_domain_list(const nlohmann::json& arguments,
                                                                 std::string_view key);

// A URL as the browser tools judge it. `scheme` is lower-case; `host` is the
// parser's host text (IPv6 in brackets), empty when the URL has none.
struct ParsedUrl {
    std::string scheme;
    std::string host;
};
// Parses an absolute URL; the error is the parser's description
// ("relative URL without a base" when there is no scheme at all).
Result<ParsedUrl, std::string> parse_url(std::string_view text);

// The origin of a URL as the browser reads it (backslashes as slashes and the
// like); nothing for text that is no URL.
std::optional<web::Origin> browser_origin(std::string_view text);

// Decodes standard, padded base64 (RFC 4648); non-canonical padding and
// stray trailing bits are refused. The error names the fault.
Result<std::string, std::string> decode_base64_strict(std::string_view text);

}  // namespace orvik::browser

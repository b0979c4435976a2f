// One GET of a page as text, shared by WebFetch and WebSearch: their client settings, limits and error texts.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "types/error.hpp"

namespace orvik::web {

inline constexpr std::string_view kUserAgent = "orvik-agent/0.1";
// A body past this fails instead of growing memory without bound.
inline constexpr std::size_t kMaxBodyBytes = 10 * 1024 * 1024;

struct GetRequest {
    std::string url;
    std::chrono::milliseconds timeout;
    std::optional<std::string> accept_language;
    std::size_t max_body_bytes = kMaxBodyBytes;
};

// GETs the URL with a fresh client, following up to 10 redirects and holding
// every hop to the connected-address rule, and returns the body decoded as
// UTF-8 with invalid sequences replaced. Failures are ToolExecution errors of
// `tool`: "HTTP request failed: {}", "HTTP request returned status {code}
// {reason}", "failed to read HTTP response body: {}".
Result<std::string> http_get_text(std::string_view tool, const GetRequest& request, std::stop_token stop);

// "404 Not Found"; a code without a standard reason gets "<unknown status code>".
std::string status_text(int code);

}  // namespace orvik::web

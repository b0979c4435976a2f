// The Retry-After header: how long a service asks its client to wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace orvik::http {

// Whole seconds from `now`, rounded up, for a value of delay seconds or an
// HTTP date (IMF-fixdate, or the obsolete RFC 850 and asctime forms). A date
// already past is 0; anything else is nullopt.
std::optional<std::uint64_t> parse_retry_after(std::string_view value, std::chrono::system_clock::time_point now);

}  // namespace orvik::http

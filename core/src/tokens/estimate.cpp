// The cheap token estimate.
#include "tokens/estimate.hpp"

#include <cmath>
#include <limits>

namespace orvik::tokens {

// Takes a quarter of the byte length in floating point, rounds it up and clamps it first, because
// casting 2^64 or more would be undefined.
std::uint64_t estimate_tokens(std::string_view text) noexcept {
    const double quarter = std::ceil(static_cast<double>(text.size()) * 0.25);
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    if (quarter >= static_cast<double>(kMax)) return kMax;
    return static_cast<std::uint64_t>(quarter);
}

}  // namespace orvik::tokens

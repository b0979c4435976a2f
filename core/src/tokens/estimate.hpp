// The cheap token estimate: a quarter of the UTF-8 byte length, rounded up.
#pragma once

#include <cstdint>
#include <string_view>

namespace orvik::tokens {

// 0 bytes give 0, 1 to 4 bytes give 1, 5 bytes give 2.
std::uint64_t estimate_tokens(std::string_view text) noexcept;

}  // namespace orvik::tokens

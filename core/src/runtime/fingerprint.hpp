// Change detection for reminder blocks: SipHash-1-3 with zero keys.
#pragma once

#include <cstdint>
#include <string_view>

namespace orvik::runtime {

// SipHash-1-3 (one round per block, three to finalise) of `bytes` under the keys (k0, k1).
std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

// The fingerprint of a reminder text: siphash13 of its bytes followed by 0xFF.
std::uint64_t reminder_fingerprint(std::string_view text);

}  // namespace orvik::runtime

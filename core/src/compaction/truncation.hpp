// Tool-result truncation: over-long results become a short preview before they enter the history.
#pragma once

#include <cstdint>
#include <limits>

#include "types/message.hpp"

namespace orvik::compaction {

// Either limit at this value means unlimited.
inline constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

struct TruncatedMessage {
    Message message;
    bool truncated = false;
};

// Shortens a tool message's results to at most `per_result` bytes of JSON
// text each and, across the message, to about `total` bytes. A shortened
// content is {"original_char_count", "preview", "truncated": true}; previews
// are cut by characters, never inside one.
TruncatedMessage truncate_message_contents(Message message, std::uint64_t per_result, std::uint64_t total);

}  // namespace orvik::compaction

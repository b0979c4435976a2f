// Where a word of a secret's name may start: the proximity rule's first filter over every byte.
#pragma once

#include <cstddef>
#include <string_view>

namespace orvik::sanitize::detail {

// Where a pair of letters that starts a name word ("pa", "to", "se", …, any case)
// may start at or after `from`, or `end`; a hit is a candidate only, checked by the caller.
std::size_t next_hint_pair(std::string_view text, std::size_t from, std::size_t end);

}  // namespace orvik::sanitize::detail

// Where a word of a secret's name may start: the proximity rule's first filter over every byte.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace orvik::sanitize::detail {

// The words that start a secret's name for the proximity rule ("by" only in
// SQL's IDENTIFIED BY), in lower case: the search below and the rule's check
// of each candidate both read this one list.
inline constexpr std::array<std::string_view, 14> kHintWords = {
    "auth", "bearer", "by", "cookie", "cred", "key", "pass", "pin", "psk", "pw", "secret", "sensitive", "signature",
    "token"};

// Where a pair of letters that starts a name word ("pa", "to", "se", …, any case)
// may start at or after `from`, or `end`; a hit is a candidate only, checked by the caller.
std::size_t next_hint_pair(std::string_view text, std::size_t from, std::size_t end);

}  // namespace orvik::sanitize::detail

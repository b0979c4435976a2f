// How deep JSON text nests, found before it is parsed: the library copies, compares and writes values recursively.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvik::json {

// The deepest nesting of JSON text from outside (a model reply, a page, a
// browser) that is parsed into a tree. Far deeper than any real value, and
// far from the depth at which copying or writing the tree overflows a stack.
inline constexpr std::size_t kMaxOutsideDepth = 512;

// Whether arrays and objects in `text` nest deeper than `limit`, counting the
// brackets outside strings. Exact for valid JSON; for other text it only
// decides which error is given first.
bool nests_deeper_than(std::string_view text, std::size_t limit = kMaxOutsideDepth);

// The parse-error text for such a value: "nesting deeper than {limit} levels".
std::string too_deep_text(std::size_t limit = kMaxOutsideDepth);

}  // namespace orvik::json

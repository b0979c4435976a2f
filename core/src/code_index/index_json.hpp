// The code index file format: an exact pretty-printed writer and a strict reader.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "code_index/index.hpp"

namespace orvik::code_index {

// The file text: two-space indentation, members in their fixed order, no
// final line feed. Fails when the root is not valid UTF-8.
std::expected<std::string, std::string> serialize_code_index(const CodeIndex& index);

// The entries of an index file, or nothing when the text is not a complete,
// well-formed index (members missing or repeated, wrong types, trailing text,
// invalid UTF-8). Unknown members are skipped; the stored root is not used.
std::optional<std::vector<IndexedFile>> parse_code_index(std::string_view text);

enum class VisitEnd { Complete, Malformed, Stopped };

// The same reading, handing each entry to `on_entry` as it is read instead of
// keeping it; the entry object is reused from one call to the next. Malformed
// when the text is not a well-formed index (entries already handed out
// included); Stopped as soon as `on_entry` returns false.
VisitEnd visit_code_index(std::string_view text, const std::function<bool(const IndexedFile&)>& on_entry);

}  // namespace orvik::code_index

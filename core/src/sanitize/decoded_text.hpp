// A text read the way its writer meant it: escapes, entities and percent forms decoded, invisible characters
// dropped, and for every decoded byte where it came from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sanitize/rule_set.hpp"

namespace orvik::sanitize::detail {

struct DecodedText {
    std::string text;
    // origin[i]: the offset in the source of the escape (or byte) that gave
    // byte i of `text`; origin[text.size()] is the source's size.
    std::vector<std::uint32_t> origin;

    // The source bytes that gave [span.begin, span.end) of `text`, whole escapes included.
    SecretSpan source_span(SecretSpan span) const;
    // Reads `text` through `outer`, so origin speaks of outer's source.
    void compose(const DecodedText& outer);
};

// One level of decoding: the JSON and C escapes (\n \t \r \" \' \\ \/ \uXXXX
// with surrogate pairs, \xXX of ASCII), the HTML entities (&lt; &gt; &amp;
// &quot; &apos; &nbsp; and numeric ones), %XX of printable ASCII, and the
// zero-width, soft-hyphen and direction characters removed. Nothing when the
// text holds none of them. The result is valid UTF-8 when the input is.
std::optional<DecodedText> decode_once(std::string_view text);

// The words of a shell command as the shell passes them: quotes removed and
// their splices joined ('a'"'"'b' is a'b, $'x' is x, \" is "). Nothing when
// the text holds no splice and no $'…', so plain texts keep their quotes.
std::optional<DecodedText> shell_unquoted(std::string_view text);

// The length of the terminal control sequence ("[01;31m", "[K") whose
// introducer ends just before `at` (an ESC byte or its escape), or 0.
std::size_t terminal_sequence_length(std::string_view text, std::size_t at);

}  // namespace orvik::sanitize::detail

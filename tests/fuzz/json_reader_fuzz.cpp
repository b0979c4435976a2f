// The strict JSON reader: never crashes, what it accepts dumps and reads back to the same value,
// and the check that keeps no strings accepts and refuses exactly what the reader does.
#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "json/strict_check.hpp"
#include "json/strict_reader.hpp"
#include "json/writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto loose = orvik::json::parse_strict(text);
    auto strict = orvik::json::parse_strict(text, {.reject_duplicate_keys = true});
    // Rejecting duplicates can only take inputs away.
    if (strict) FUZZ_CHECK(loose && *loose == *strict);
    for (const bool duplicates_refused : {false, true}) {
        const auto& read = duplicates_refused ? strict : loose;
        const auto checked = orvik::json::check_strict(text, {.reject_duplicate_keys = duplicates_refused});
        FUZZ_CHECK(checked.has_value() == read.has_value());
        if (!checked) FUZZ_CHECK(checked.error().to_string() == read.error().to_string());
    }
    if (!loose) return 0;
    auto again = orvik::json::parse_strict(orvik::json::dump(*loose), {.reject_duplicate_keys = true});
    FUZZ_CHECK(again);
    FUZZ_CHECK(*again == *loose);
    return 0;
}

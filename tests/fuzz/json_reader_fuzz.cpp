// The strict JSON reader: never crashes, and what it accepts dumps and reads back to the same value.
#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "json/writer.hpp"
#include "json/strict_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto loose = orvik::json::parse_strict(text);
    auto strict = orvik::json::parse_strict(text, {.reject_duplicate_keys = true});
    // Rejecting duplicates can only take inputs away.
    if (strict) FUZZ_CHECK(loose && *loose == *strict);
    if (!loose) return 0;
    auto again = orvik::json::parse_strict(orvik::json::dump(*loose), {.reject_duplicate_keys = true});
    FUZZ_CHECK(again);
    FUZZ_CHECK(*again == *loose);
    return 0;
}

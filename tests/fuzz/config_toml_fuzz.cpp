// The configuration reader: never crashes, and what it accepts writes out to text that reads back the same.
#include "config/reader.hpp"
#include "config/writer.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto config = orvik::config::parse_file_config(text);
    if (!config) return 0;
    auto written = orvik::config::serialize_file_config(*config);
    if (!written) return 0;  // e.g. a value that is not UTF-8: refused, never written
    auto reread = orvik::config::parse_file_config(*written);
    FUZZ_CHECK(reread);
    // Compared as text, so a NaN (never equal to itself) still counts as the same.
    auto rewritten = orvik::config::serialize_file_config(*reread);
    FUZZ_CHECK(rewritten && *rewritten == *written);
    return 0;
}

// The memory entry file reader: never crashes, and every entry it accepts writes out to a file that reads back
// as the same entry.
#include "fuzz_check.hpp"
#include "memory/entry_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto entry = orvik::memory::parse_memory_file(text);
    if (!entry) return 0;
    auto written = orvik::memory::render_memory_file(*entry);
    FUZZ_CHECK(written);  // what was read is UTF-8, so the writer has no reason to refuse it
    auto reread = orvik::memory::parse_memory_file(*written);
    FUZZ_CHECK(reread);
    FUZZ_CHECK(*reread == *entry);
    return 0;
}

// The index reader: never reads past the end or crashes, and a gitlink it reports is a path git could have written.
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "git_index/index.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto links = orvik::git::parse_index_gitlinks(bytes);
    if (!links) return 0;
    FUZZ_CHECK(bytes.starts_with("DIRC"));
    const char version = bytes[7];
    FUZZ_CHECK(version >= 2 && version <= 4);
    // Each entry takes at least 62 bytes after the 12 of the header.
    FUZZ_CHECK(links->size() <= (size - 12) / 62);
    for (const auto& path : *links) {
        FUZZ_CHECK(path.find('\0') == std::string::npos);
        // Versions 2 and 3 keep each path whole; version 4 shares prefixes between entries.
        if (version < 4) FUZZ_CHECK(bytes.find(std::string(path) + '\0') != std::string_view::npos);
    }
    return 0;
}

// The glob pattern parser and component matcher: the first line is a pattern, the other lines names to match.
#include "fuzz_check.hpp"
#include "glob/pattern.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto nl = text.find('\n');
    auto pattern = orvik::glob::parse_pattern(text.substr(0, nl));
    if (!pattern || nl == std::string_view::npos) return 0;
    std::string_view names = text.substr(nl + 1);
    while (!names.empty()) {
        auto end = names.find('\n');
        auto name = names.substr(0, end);
        for (const auto& component : pattern->rest) (void)component.matches(name);
        if (end == std::string_view::npos) break;
        names.remove_prefix(end + 1);
    }
    // The literal base never holds a wildcard.
    for (const auto& part : pattern->base) FUZZ_CHECK(!orvik::glob::has_wildcard(part));
    return 0;
}

// The skill-file reader: never crashes, and a skill it accepts has the three texts and a trimmed body.
#include "fuzz_check.hpp"
#include "skills/loader.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // The loaders hand over UTF-8 only.
    if (!orvik::util::is_valid_utf8(text)) return 0;
    auto skill = orvik::skills::parse_skill_file(text, {"p", "m"});
    if (!skill) return 0;
    FUZZ_CHECK(orvik::util::trim_white_space(text).starts_with("---"));
    FUZZ_CHECK(orvik::util::trim_white_space(skill->body) == skill->body);
    FUZZ_CHECK(text.find(skill->body) != std::string_view::npos);
    FUZZ_CHECK(skill->source.plugin == "p" && skill->source.marketplace == "m");
    FUZZ_CHECK(orvik::util::is_valid_utf8(skill->name) && orvik::util::is_valid_utf8(skill->prompt));
    return 0;
}

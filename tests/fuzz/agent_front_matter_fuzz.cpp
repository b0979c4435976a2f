// Agent definition files: never crash, fail only with validation errors, and what parses holds trimmed, non-empty names.
#include "fuzz_check.hpp"
#include "subagents/agent_file.hpp"
#include "util/unicode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto source = orvik::subagents::AgentSource::plugin_file("p", "agents/a.md");
    auto parsed = orvik::subagents::parse_agent_definition(text, source);
    if (!parsed) {
        FUZZ_CHECK(parsed.error().is<orvik::AgentError::Validation>());
        return 0;
    }
    FUZZ_CHECK(!parsed->name.empty() && orvik::util::trim_white_space(parsed->name) == parsed->name);
    FUZZ_CHECK(!parsed->description.empty());
    FUZZ_CHECK(orvik::util::trim_white_space(parsed->system_prompt) == parsed->system_prompt);
    FUZZ_CHECK(parsed->source == source);
    // The body is whatever follows the front matter, so it can never be longer than the text.
    FUZZ_CHECK(parsed->system_prompt.size() <= text.size());
    return 0;
}

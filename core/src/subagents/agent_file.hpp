// Agent definition files: Markdown whose YAML front matter configures an agent type and whose body is its prompt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "subagents/agent_definition.hpp"
#include "types/error.hpp"

namespace orvik::subagents {

// The front matter's keys, each absent unless written with a non-null value.
struct AgentFrontmatter {
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::vector<std::string>> tools;
    std::optional<std::vector<std::string>> disallowed_tools;
    std::optional<std::string> model;
    std::optional<std::uint64_t> max_iterations;
    std::optional<bool> background;
    std::optional<std::string> isolation;
    std::optional<std::string> initial_prompt;
    std::optional<std::string> permission_mode;
    std::optional<std::vector<std::string>> skills;
    std::optional<std::string> effort;
};

// Reads the front matter's mapping key by key; an empty front matter reads as
// every key absent. Fails with the YAML reader's message.
std::expected<AgentFrontmatter, std::string> read_agent_frontmatter(std::string_view yaml);

// The definition in one agent file's text, with `source` stored as given.
// Pure: no files, no logging. Every failure is a Validation error:
// "agent markdown missing YAML frontmatter", "invalid agent frontmatter: {}",
// "missing required `name`", ... The plugin loader calls it once per file and
// then renames the result "{plugin}:{name}".
Result<AgentDefinition> parse_agent_definition(std::string_view text, AgentSource source);

// The trimmed text; Validation "missing required `{key}`" when absent or blank.
Result<std::string> require_trimmed_field(const std::optional<std::string>& value, std::string_view key);
// The trimmed text; absent when absent or blank.
std::optional<std::string> trim_optional_field(const std::optional<std::string>& value);

}  // namespace orvik::subagents

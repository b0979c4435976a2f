// Parsing one agent definition file: the front-matter split, the typed keys, then the checks in their fixed order.
#include "subagents/agent_file.hpp"

#include <fmt/format.h>

#include "util/ascii.hpp"
#include "util/unicode.hpp"
#include "yaml/document.hpp"

namespace orvik::subagents {

namespace {

// Used for a missing opening line and a missing closing line alike, so the message doesn't tell
// which one failed.
constexpr std::string_view kMissingFrontmatter = "agent markdown missing YAML frontmatter";

// Moves a read value into its field and turns the result around: the return holds the error text
// on failure and nullopt on success. An absent key is a success too and leaves the field empty.
template <class T>
std::optional<std::string> take(std::optional<T>& field, std::expected<std::optional<T>, std::string> value) {
    if (!value) return std::move(value.error());
    field = std::move(*value);
    return std::nullopt;
}

// Matches exact lower-case words, so the caller trims and lowers first. Two roles have synonyms:
// `summary` for summarization, `default` and `none` for inherit. Nullopt means an unknown word,
// which the caller reports.
std::optional<ModelRole> model_role(std::string_view word) {
    if (word == "thinking") return ModelRole::Thinking;
    if (word == "execution") return ModelRole::Execution;
    if (word == "recovery") return ModelRole::Recovery;
    if (word == "summarization" || word == "summary") return ModelRole::Summarization;
    if (word == "inherit" || word == "default" || word == "none") return ModelRole::Inherit;
    return std::nullopt;
}

}  // namespace

std::expected<AgentFrontmatter, std::string> read_agent_frontmatter(std::string_view yaml_text) {
    auto mapping = yaml::Mapping::parse(yaml_text, "struct AgentFrontmatter");
    if (!mapping) return std::unexpected(std::move(mapping.error()));
    AgentFrontmatter fm;
    // Keys in declaration order, so a file with several bad values names the first of them.
    for (auto problem : {
             // A braced list is evaluated left to right, and all the reads run before the loop
             // looks at the first result. Keys not listed here, such as `color`, are never asked
             // for and raise no error.
             take(fm.name, mapping->string("name")),
             take(fm.description, mapping->string("description")),
             take(fm.tools, mapping->string_list("tools")),
             take(fm.disallowed_tools, mapping->string_list("disallowedTools")),
             take(fm.model, mapping->string("model")),
             take(fm.max_iterations, mapping->unsigned_integer("maxIterations")),
             take(fm.background, mapping->boolean("background")),
             take(fm.isolation, mapping->string("isolation")),
             take(fm.initial_prompt, mapping->string("initialPrompt")),
             take(fm.permission_mode, mapping->string("permissionMode")),
             take(fm.skills, mapping->string_list("skills")),
             take(fm.effort, mapping->string("effort")),
         }) {
        if (problem) return std::unexpected(std::move(*problem));
    }
    return fm;
}

Result<std::string> require_trimmed_field(const std::optional<std::string>& value, std::string_view key) {
    if (value) {
        auto trimmed = util::trim_white_space(*value);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return std::unexpected(AgentError::validation(fmt::format("missing required `{}`", key)));
}

std::optional<std::string> trim_optional_field(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    auto trimmed = util::trim_white_space(*value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// The checks run in a fixed order and the first failure is returned: the two delimiters, the YAML,
// name, description, model, isolation. A file with no name and a bad model therefore reports the
// name.
Result<AgentDefinition> parse_agent_definition(std::string_view text, AgentSource source) {
    // Only three hyphens and a bare line feed at byte 0 open the front matter; a leading space or
    // a CRLF ending is refused.
    if (!text.starts_with("---\n")) return std::unexpected(AgentError::validation(std::string(kMissingFrontmatter)));
    const std::string_view after_open = text.substr(4);
    // The match needs its own line feed but no line end after the hyphens. So the first later line
    // starting with `---` closes the front matter, and what follows the hyphens, as in
    // `---trailing words`, becomes the body.
    const auto close = after_open.find("\n---");
    if (close == std::string_view::npos)
        return std::unexpected(AgentError::validation(std::string(kMissingFrontmatter)));
    const std::string_view front = after_open.substr(0, close);
    std::string_view rest = after_open.substr(close + 4);
    while (!rest.empty() && (rest.front() == '\r' || rest.front() == '\n')) rest.remove_prefix(1);

    auto fm = read_agent_frontmatter(front);
    if (!fm) return std::unexpected(AgentError::validation("invalid agent frontmatter: " + fm.error()));

    auto name = require_trimmed_field(fm->name, "name");
    if (!name) return std::unexpected(std::move(name.error()));
    auto description = require_trimmed_field(fm->description, "description");
    if (!description) return std::unexpected(std::move(description.error()));

    ModelRole model = ModelRole::Inherit;
    if (fm->model) {
        // Trimmed and lowered here, so `  Thinking ` is accepted; the error quotes the cleaned
        // word.
        const auto word = util::ascii_lower(util::trim_white_space(*fm->model));
        auto role = model_role(word);
        if (!role) {
            return std::unexpected(AgentError::validation(fmt::format(
                "invalid agent model `{}`; expected thinking, execution, recovery, summarization, or inherit", word)));
        }
        model = *role;
    }

    AgentIsolation isolation = AgentIsolation::None;
    if (fm->isolation) {
        // Lowered but not trimmed, unlike the model: `Worktree` passes, while the same word with a
        // trailing space fails.
        const auto word = util::ascii_lower(*fm->isolation);
        if (word == "worktree") isolation = AgentIsolation::Worktree;
        else if (word != "none")
            return std::unexpected(AgentError::validation(
                fmt::format("invalid agent isolation `{}`; expected `none` or `worktree`", word)));
    }

    AgentDefinition definition;
    // A written 0 is stored as 0; child_max_iterations raises it to 1 when a child is set up.
    definition.max_iterations = fm->max_iterations;
    definition.name = std::move(*name);
    definition.description = std::move(*description);
    definition.system_prompt = std::string(util::trim_white_space(rest));
    // An absent list becomes an empty one, which for tools means every tool. Entries keep their
    // spaces.
    definition.tools = fm->tools.value_or(std::vector<std::string>{});
    definition.disallowed_tools = fm->disallowed_tools.value_or(std::vector<std::string>{});
    definition.skills = fm->skills.value_or(std::vector<std::string>{});
    definition.initial_prompt = trim_optional_field(fm->initial_prompt);
    definition.permission_mode = trim_optional_field(fm->permission_mode);
    definition.effort = trim_optional_field(fm->effort);
    definition.source = std::move(source);
    definition.background = fm->background.value_or(false);
    definition.isolation = isolation;
    definition.model = model;
    return definition;
}

}  // namespace orvik::subagents

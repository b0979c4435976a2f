#include "skills/loader.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <system_error>

#include "tool/harness_tags.hpp"
#include "trace/trace.hpp"
#include "util/owned_dir.hpp"
#include "util/read_file.hpp"
#include "util/syscalls.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"
#include "yaml/document.hpp"

namespace orvik::skills {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "orvik_agent::skills::loader";

// A scalar that YAML's core schema reads as text: not null, a boolean or a number.
bool is_text(const yaml::Node& node) {
    if (node.kind != yaml::Node::Kind::Scalar) return false;
    if (!node.plain) return true;
    if (!yaml::describe(node).starts_with("string ")) return false;
    // Plain floats (1.5, -2e3, .inf, .NaN) are numbers too.
    static const std::regex kFloat(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))");
    return !std::regex_match(node.value, kFloat);
}

std::optional<std::string> text_of(const yaml::Mapping& mapping, std::string_view key) {
    const auto* value = mapping.find(key);
    if (!value || !is_text(*value)) return std::nullopt;
    return value->value;
}

// The declared arguments; nullopt when an element's mapping is malformed (a repeated key).
std::optional<std::vector<SkillArgument>> arguments_of(const yaml::Mapping& mapping) {
    std::vector<SkillArgument> arguments;
    const auto* list = mapping.find("arguments");
    if (!list || list->kind != yaml::Node::Kind::Sequence) return arguments;
    for (const auto& item : list->items) {
        SkillArgument argument;
        if (item->kind == yaml::Node::Kind::Mapping) {
            auto fields = yaml::Mapping::from_node(item, "a mapping");
            if (!fields) return std::nullopt;
            argument.name = text_of(*fields, "name").value_or("");
            argument.description = tool::defuse_harness_tags(text_of(*fields, "description").value_or(""));
            argument.required = fields->boolean("required").value_or(std::nullopt).value_or(false);
        }
        arguments.push_back(std::move(argument));
    }
    return arguments;
}

std::optional<std::string> read_text(const fs::path& path) {
    auto bytes = util::read_regular_file(path, kMaxSkillFileBytes);
    if (!bytes || !*bytes || !util::is_valid_utf8(**bytes)) return std::nullopt;
    return std::move(**bytes);
}

}  // namespace

std::optional<SkillDefinition> parse_skill_file(std::string_view text, SkillSource source) {
    const auto trimmed = util::trim_white_space(text);
    if (!trimmed.starts_with("---")) return std::nullopt;
    const auto rest = trimmed.substr(3);
    const auto close = rest.find("\n---");
    if (close == std::string_view::npos) return std::nullopt;
    auto document = yaml::parse_document(rest.substr(0, close));
    if (!document) return std::nullopt;
    // A root that is no mapping has no keys, so it names no skill.
    if (!*document || (*document)->kind != yaml::Node::Kind::Mapping) return std::nullopt;
    auto root = yaml::Mapping::from_node(*document, "a mapping");
    if (!root) return std::nullopt;
    auto name = text_of(*root, "name");
    auto description = text_of(*root, "description");
    auto prompt = text_of(*root, "prompt");
    if (!name || !description || !prompt) return std::nullopt;
    auto arguments = arguments_of(*root);
    if (!arguments) return std::nullopt;
    // A skill's texts are listed to the model, in the system prompt and in reminders:
    // they cannot pass for the harness's own tags.
    auto when_to_use = text_of(*root, "whenToUse");
    if (when_to_use) *when_to_use = tool::defuse_harness_tags(*when_to_use);
    return SkillDefinition{.name = std::move(*name),
                           .description = tool::defuse_harness_tags(*description),
                           .prompt = std::move(*prompt),
                           .arguments = std::move(*arguments),
                           .body = std::string(util::trim_white_space(rest.substr(close + 4))),
                           .when_to_use = std::move(when_to_use),
                           .source = std::move(source)};
}

std::expected<std::vector<SkillDefinition>, std::error_code> load_skills_from_dir(const fs::path& dir,
                                                                                  const SkillPathFilter& admit) {
    // A folder that is not there, or cannot be looked at, holds no skills; one that cannot be listed is an error.
    struct stat st {};
    if (util::sys::fstatat(AT_FDCWD, dir.c_str(), &st, 0) != 0) return std::vector<SkillDefinition>{};
    auto entries = util::read_dir_entries(dir);
    if (!entries) return std::unexpected(std::error_code(entries.error(), std::generic_category()));
    std::vector<fs::path> listing;
    listing.reserve(entries->size());
    for (const auto& entry : *entries) listing.push_back(dir / entry.name);
    // Name order: when two files carry one skill name, the same one wins on every machine.
    std::sort(listing.begin(), listing.end());
    std::vector<SkillDefinition> skills;
    for (const auto& path : listing) {
        if (path.extension() != ".md") continue;
        if (admit && !admit(path)) continue;
        auto text = read_text(path);
        if (!text) continue;
        if (auto skill = parse_skill_file(*text, {})) {
            skills.push_back(std::move(*skill));
        } else {
            trace::warn(kTarget, "failed to parse skill file: " + path.string());
        }
    }
    return skills;
}

std::optional<SkillDefinition> load_skill_file(const fs::path& path, SkillSource source) {
    auto text = read_text(path);
    if (!text) return std::nullopt;
    return parse_skill_file(*text, std::move(source));
}

}  // namespace orvik::skills

// Skill files: Markdown with YAML front matter, parsed into skills one file or one directory at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "skills/skill.hpp"

namespace orvik::skills {

// Skill files larger than this are not read (a cloned project may hold anything under a .md name).
inline constexpr std::uint64_t kMaxSkillFileBytes = 1 << 20;

// The text, trimmed, must open with "---"; the front matter runs to the first
// "\n---" and must be a YAML mapping with string `name`, `description` and
// `prompt`; the trimmed rest is the body. Nothing for anything else.
std::optional<SkillDefinition> parse_skill_file(std::string_view text, SkillSource source);

// Decides whether a listed file may be read; the plugin loader refuses paths
// that leave the plugin's folder.
using SkillPathFilter = std::function<bool(const std::filesystem::path&)>;

// Every "*.md" entry of `dir` (one level, in name order) that parses, with
// the default source. A missing directory gives none; a directory that cannot
// be listed, or a failing entry, gives the error. Unreadable files are
// skipped; unparsable ones with a warning.
std::expected<std::vector<SkillDefinition>, std::error_code> load_skills_from_dir(
    const std::filesystem::path& dir, const SkillPathFilter& admit = {});

// The skill in one file, or nothing when it cannot be read or parsed.
std::optional<SkillDefinition> load_skill_file(const std::filesystem::path& path, SkillSource source);

}  // namespace orvik::skills

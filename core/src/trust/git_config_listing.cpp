// Parsing git's configuration listings and resolving the files their includes name.
#include "trust/git_config_listing.hpp"

#include <fmt/format.h>

#include "util/ascii.hpp"

namespace fs = std::filesystem;

namespace orvik::trust {

// An absent subsection or value stays nullopt, apart from an empty one: the table's rows match on
// whether a subsection exists, and a `core.fsmonitor` without a value is not taken as false.
GitKey GitConfigEntry::key() const {
    return {section, has_subsection ? std::optional<std::string_view>(subsection) : std::nullopt, name,
            has_value ? std::optional<std::string_view>(value) : std::nullopt};
}

std::string GitConfigEntry::dotted() const {
    return has_subsection ? fmt::format("{}.{}.{}", section, subsection, name) : fmt::format("{}.{}", section, name);
}

// Splits the whole text at its NULs first, then groups the fields into entries. One malformed
// entry rejects the whole listing; empty text gives an empty list.
std::optional<std::vector<GitConfigEntry>> parse_config_listing(std::string_view text, bool with_scope) {
    std::vector<GitConfigEntry> out;
    std::vector<std::string_view> fields;
    while (!text.empty()) {
        const auto end = text.find('\0');
        // Each field ends in a NUL, so a tail without one means output that was cut short.
        if (end == std::string_view::npos) return std::nullopt;
        fields.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    // With a scope the fields run scope, origin, key; without, origin, key. The origin is thus at
    // i + 1 or i, the key right after it.
    const std::size_t per_entry = with_scope ? 3 : 2;
    if (fields.size() % per_entry != 0) return std::nullopt;
    for (std::size_t i = 0; i < fields.size(); i += per_entry) {
        GitConfigEntry entry;
        if (with_scope) entry.scope = std::string(fields[i]);
        entry.origin = std::string(fields[i + per_entry - 2]);
        std::string_view key = fields[i + per_entry - 1];
        // Only the first newline separates key from value; later ones belong to the value. Without
        // any, the key was set with no value, which differs from an empty one.
        if (const auto nl = key.find('\n'); nl != std::string_view::npos) {
            entry.value = std::string(key.substr(nl + 1));
            entry.has_value = true;
            key = key.substr(0, nl);
        }
        // A subsection may hold dots itself, so the outermost two count:
        // `includeif.gitdir:/a.b/.path` gives `includeif`, `gitdir:/a.b/` and `path`.
        const auto first = key.find('.');
        const auto last = key.rfind('.');
        if (first == std::string_view::npos || first == 0 || last + 1 == key.size()) return std::nullopt;
        entry.section = util::ascii_lower(key.substr(0, first));
        entry.name = util::ascii_lower(key.substr(last + 1));
        // Two adjacent dots, as in `filter..clean`, still mean a subsection, an empty one.
        if (last > first) {
            entry.has_subsection = true;
            entry.subsection = std::string(key.substr(first + 1, last - first - 1));
        }
        out.push_back(std::move(entry));
    }
    return out;
}

std::vector<std::string> full_listing_args(const std::optional<fs::path>& git_dir) {
    std::vector<std::string> args;
    if (git_dir) args.push_back("--git-dir=" + git_dir->string());
    for (const char* arg : {"config", "--list", "--show-origin", "--show-scope", "-z"}) args.emplace_back(arg);
    return args;
}

std::vector<std::string> file_listing_args(const fs::path& file) {
    return {"config", "--file", file.string(), "--no-includes", "--list", "--show-origin", "-z"};
}

std::optional<fs::path> included_file(const GitConfigEntry& entry, const fs::path& holder, const platform::EnvMap& env) {
    if (entry.name != "path" || !entry.has_value || entry.value.empty()) return std::nullopt;
    const bool include = entry.section == "include" && !entry.has_subsection;
    const bool include_if = entry.section == "includeif" && entry.has_subsection;
    if (!include && !include_if) return std::nullopt;
    const std::string& value = entry.value;
    if (value.starts_with("~/")) {
        const auto home = env.find("HOME");
        // Empty rather than nullopt, so that the include walk refuses it in a repository's file
        // instead of skipping it as no include.
        if (home == env.end() || home->second.empty()) return fs::path();
        return fs::path(home->second) / value.substr(2);
    }
    // Another person's home or git's install prefix: not followed here.
    if (value.starts_with("~") || value.starts_with("%(")) return fs::path();
    // In `/r/.git/config`, the value `../x` becomes `/r/.git/../x`.
    const fs::path path(value);
    // Not normalised: git opens `<folder>/../x` through whatever the folder is a link to.
    return path.is_absolute() ? path : holder.parent_path() / path;
}

}  // namespace orvik::trust

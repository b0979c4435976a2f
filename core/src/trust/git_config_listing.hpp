// Reading what `git config --list` prints, and the files its include entries name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.hpp"
#include "trust/git_key_table.hpp"

namespace orvik::trust {

// One entry as git lists it with its origin ("file:<path>", "blob:...",
// "command line:") and, for a whole listing, its scope.
struct GitConfigEntry {
    std::string scope;  // empty for one file listed on its own
    std::string origin;
    std::string section;     // lower-cased
    std::string subsection;  // as written
    std::string name;        // lower-cased
    std::string value;
    bool has_subsection = false;  // `[filter ""]` has an empty one
    bool has_value = false;

    GitKey key() const;
    // "section.subsection.name" as `-c` and GIT_CONFIG_KEY_<n> take it.
    std::string dotted() const;
};

// `git config --list --show-origin -z` output, with `--show-scope` when
// `with_scope`; nullopt when the text is not of that form.
std::optional<std::vector<GitConfigEntry>> parse_config_listing(std::string_view text, bool with_scope);

// Every scope git reads, with origins and scopes, for the repository (or the git folder given).
std::vector<std::string> full_listing_args(const std::optional<std::filesystem::path>& git_dir);
// One file alone, its includes not followed: git offers no switch that ignores only their conditions.
std::vector<std::string> file_listing_args(const std::filesystem::path& file);

// The file an `include.path` or `includeIf.<condition>.path` entry names,
// whatever its condition: relative to the folder of `holder` (the file it is
// in), `~/` from HOME. An empty path for one this cannot resolve (`~user/`,
// `%(prefix)/`, `~/` without HOME); nullopt for any other entry.
std::optional<std::filesystem::path> included_file(const GitConfigEntry& entry, const std::filesystem::path& holder,
                                                   const platform::EnvMap& env);

}  // namespace orvik::trust

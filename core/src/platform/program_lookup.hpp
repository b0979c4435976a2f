// Which file a program name is: the one lookup behind everything orvik starts (tools, hooks, git,
// bwrap, the browser, MCP servers), and the search path its children get.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.hpp"

namespace orvik::platform {

// What the search path is when PATH is unset.
inline constexpr std::string_view kDefaultSearchPath = "/usr/local/bin:/usr/bin:/bin";

// The search path a child gets for `path` (nullopt: PATH is unset): only its
// absolute entries, in order, so neither an empty or relative entry nor
// bash's built-in default (which ends in ".") lets the working folder choose
// a program; the default when unset.
std::string clean_search_path(std::optional<std::string_view> path);

// orvik's own PATH; nullopt when unset.
std::optional<std::string> own_search_path();

// The file `name` starts: a name holding '/' is that path (from `cwd` when
// relative); any other name is the first regular, executable file of that
// name in an absolute folder of `path` (nullopt: PATH unset, the default).
std::optional<std::filesystem::path> find_program(std::string_view name, std::optional<std::string_view> path,
                                                  const std::filesystem::path& cwd = {});

// The absolute folders of a PATH text, in order (nullopt: the default).
std::vector<std::string_view> search_folders(std::optional<std::string_view> path);

// Where a program orvik starts on its own, or the shell of a shell-tool
// command, is looked for: PATH, judged by the project it works for.
struct ProgramSearch {
    std::optional<std::string> path;     // a PATH text; nullopt: the default
    // Kept apart with the folders its repository controls (set_repository_folders_of);
    // a root of "/" keeps nothing apart.
    std::filesystem::path project_root;
    // The homes of the people: a PATH folder under one that the project is or
    // holds counts as outside it, as the command analysis judges it.
    std::vector<std::string> homes;
};

// The first runnable `name` (without '/') in a folder of the search that lies
// outside the project by real path, its file too: whatever folder the child
// runs in, the project never chooses the program.
std::optional<std::filesystem::path> find_program_outside(std::string_view name, const ProgramSearch& search);

// orvik's own project (the start-up's root), which its own lookups keep apart
// besides the child's folder; set once the root is known.
void set_own_project_root(const std::filesystem::path& root);
std::optional<std::filesystem::path> own_project_root();

// What the lookups below keep apart for a project root besides the root itself:
// the folders its repository controls (places::session_repository_folders),
// installed at start-up by places::keep_repository_apart; until then the root alone.
using RepositoryFoldersOf = std::vector<std::string> (*)(const std::filesystem::path& root,
                                                         const std::vector<std::string>& homes);
void set_repository_folders_of(RepositoryFoldersOf folders_of);

// Whether the program `name` is one that must never come from the project.
bool is_kept_outside_project(std::string_view name);

// The file a child started with `env` in `cwd` (nullopt: orvik's own folder)
// runs for `name`: find_program along the PATH of `env`; git and bwrap
// find_program_outside both the child's folder and orvik's own project (or,
// before that is known and without a folder, orvik's own folder), each with
// the folders its repository controls.
std::optional<std::filesystem::path> find_child_program(std::string_view name, const EnvMap& env,
                                                        const std::optional<std::filesystem::path>& cwd);

}  // namespace orvik::platform

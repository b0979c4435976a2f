// What git needs to read inside the sandbox: the person's own git configuration and the repository's git folders.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.hpp"

namespace orvik::sandbox {

// A variable of `env`; none when unset or empty.
std::optional<std::string> env_variable(const platform::EnvMap& env, const char* name);

// The person's git files (git::person_config_files) and the files the global
// configuration names in core.excludesFile, core.attributesFile and include.path
// (includeIf too), for `env`. Relative names count from the including file, or
// from `project_root` for the two core files. Asks git once per change of the
// configuration files.
std::vector<std::string> git_configuration_places(const platform::EnvMap& env, const std::string& project_root);

// The work tree (the folder holding the nearest `.git` upward from `cwd`),
// then the git folder and common folder of that repository (a linked
// worktree's `.git` file and its `commondir`); nothing outside a repository.
// Untrusted, the git folders only where they follow git's own layouts (a
// folder, a linked worktree, a submodule); never where they lead into a
// place the sandbox hides. The walk up stops before the nearest of
// `temp_folders` (platform::shared_temp_folders) that holds `cwd`.
std::vector<std::string> git_folders(const std::filesystem::path& cwd, bool project_trusted,
                                     const std::vector<std::string>& temp_folders);

}  // namespace orvik::sandbox

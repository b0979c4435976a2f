// Which file a program name is: the one lookup behind everything orvik starts (tools, hooks, git,
// bwrap, the browser, MCP servers), and the search path its children get.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

// As find_program for a name without '/', passing over every file whose real
// path lies inside one of `projects`: for git and bwrap, which run before the
// project is trusted and must not be the project's own.
std::optional<std::filesystem::path> find_program_outside(std::string_view name, std::optional<std::string_view> path,
                                                          std::span<const std::filesystem::path> projects);

// Whether the program `name` is one that must never come from the project.
bool is_kept_outside_project(std::string_view name);

// The file a child started with `env` in `cwd` (nullopt: orvik's own folder)
// runs for `name`: find_program along the PATH of `env`, and for git and bwrap
// find_program_outside the child's folder.
std::optional<std::filesystem::path> find_child_program(std::string_view name, const EnvMap& env,
                                                        const std::optional<std::filesystem::path>& cwd);

}  // namespace orvik::platform

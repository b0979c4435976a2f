// The files a trusted component runs: what its command line names inside the project, a plugin's scripts.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::trust {

// Files inside `project_root` that the words of a command line name, so that a
// recorded trust covers the programs and not only the file that names them
// (`node server.js`, `./hooks/check.py`, `${PLUGIN_ROOT}/tool.sh` once expanded).
// Each word is taken against each of `bases` (relative words) or as it is
// (absolute ones); a word counts when its path lies inside the project and is
// a regular file, or is missing but reads as a path (no white space, a '/' or
// a '.'): a file that appears later asks again. Links are kept as named; the
// fingerprint follows them.
std::vector<std::filesystem::path> named_program_files(const std::filesystem::path& project_root,
                                                       std::span<const std::filesystem::path> bases,
                                                       std::string_view command,
                                                       std::span<const std::string> args);

// The scripts and executables under a plugin's root: regular files (or links to
// them) with an execute bit or a script's or a binary's extension. What a runtime
// writes there is left out: `__pycache__`, `node_modules/.cache`, `.git`, log
// folders and `*.log`, `*.pyc`. Sorted.
std::vector<std::filesystem::path> plugin_program_files(const std::filesystem::path& plugin_root);

}  // namespace orvik::trust

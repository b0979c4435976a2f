// What a trusted project's [env] values that run or load code name inside the project.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::trust {

struct EnvPins {
    // Project files the values name (scripts, preloads, every file of a module folder).
    std::vector<std::filesystem::path> files;
    // "env NAME\0value" for each value whose code cannot be told from its text.
    std::vector<std::string> unpinned_texts;
};

// For the variables that make a program run or load code (BASH_ENV, ENV,
// GIT_EXTERNAL_DIFF, GIT_SSH, GIT_SSH_COMMAND, GIT_ASKPASS, SSH_ASKPASS,
// PYTHONSTARTUP, PYTHONPATH, NODE_OPTIONS with --require/--import,
// LD_PRELOAD, LD_LIBRARY_PATH, PERL5OPT, RUBYOPT, and git's GIT_CONFIG_GLOBAL,
// GIT_CONFIG_SYSTEM, GIT_EXEC_PATH, GIT_TEMPLATE_DIR): the files inside
// `project_root` their values name, pinned by content as git's program
// settings are, else the value held by its text. Other variables are trusted
// by their text alone and add nothing.
EnvPins pin_env_programs(const std::filesystem::path& project_root, const std::map<std::string, std::string>& env);

// The assignments in front of a command line's program (`NAME=value prog ...`,
// `env NAME=value prog ...`), pinned as [env] values are; a command line whose
// leading words quote or escape is held by its text ("env <command>\0text").
EnvPins pin_command_assignments(const std::filesystem::path& project_root, std::string_view command);

}  // namespace orvik::trust

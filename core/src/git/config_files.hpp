// The person's own git files: which configuration, ignore and attributes files git reads for an environment.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/env.hpp"

namespace orvik::git {

// The files git run with an environment reads of the person and the machine,
// as git names them (they may be missing).
struct PersonConfigFiles {
    // GIT_CONFIG_SYSTEM, else /etc/gitconfig (none with GIT_CONFIG_NOSYSTEM);
    // GIT_CONFIG_GLOBAL alone, else the XDG git folder's `config` and ~/.gitconfig.
    // Either variable set empty names no file.
    std::optional<std::string> system;
    std::vector<std::string> global;
    // The XDG git folder's `ignore` and `attributes`, which git reads unless
    // core.excludesFile or core.attributesFile names another.
    std::vector<std::string> defaults;

    std::vector<std::string> all() const;
};

// For `env`; the XDG git folder is $XDG_CONFIG_HOME/git, else ~/.config/git.
PersonConfigFiles person_config_files(const platform::EnvMap& env);

}  // namespace orvik::git

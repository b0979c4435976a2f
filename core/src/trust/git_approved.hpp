// What git the person approves in an untrusted project runs with: the repository's settings undone by the key table.
#pragma once

#include <string>
#include <vector>

#include "git/guard.hpp"
#include "platform/env.hpp"
#include "trust/git_key_table.hpp"

namespace orvik::trust {

// One value of the configuration as git listed it: the key with section and
// name lower-cased, the subsection as written.
struct GitSetting {
    std::string key, value;
};

// One key the repository's scopes set (the first time it is listed), with its verdict.
struct RepositoryGitKey {
    std::string key, value;
    GitKeyVerdict verdict;
};

// Every key of `repository` the table does not pass is undone: to the person's
// value where they set one (`person`: the system's values, then the global
// ones, as git lists them), else the key's neutral value, with the proxies and
// protocols as git would pick them without the key (the proxy `env` names for
// the remote's scheme; git's policy by protocol). Credential helpers are reset
// and the person's, general and per-URL, added back in their order. A key no
// value undoes is kept and named. Hooks come from the person's
// `core.hooksPath`, else none; `hooks` says the repository has its own.
git::ApprovedGit approved_git(const std::vector<GitSetting>& person, const std::vector<RepositoryGitKey>& repository,
                              bool hooks, const platform::EnvMap& env);

}  // namespace orvik::trust

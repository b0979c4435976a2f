// A repository's own git configuration that names programs read-only git commands may run, judged by one table.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "git/guard.hpp"
#include "platform/env.hpp"
#include "trust/project_trust.hpp"
#include "trust/reviewed_repository.hpp"

namespace orvik::trust {

// One key of the repository's configuration that names a program
// ("core.fsmonitor", "filter.lfs.clean", "pager.status", ...), with the file
// it was read from.
struct GitProgramKey {
    std::string key;  // section and name lower-cased, subsection as written
    std::filesystem::path file;
    bool runs_program = true;  // else a setting the override neutralises (a proxy, a protocol's policy)
};

struct GitConfigReview {
    // The repository's (and its submodules') local and worktree configuration
    // files, and every file they include; what a recorded trust covers.
    std::vector<std::filesystem::path> files;
    std::vector<GitProgramKey> keys;
    // Executable hooks in the repository's hooks folder (not `*.sample`).
    std::vector<std::filesystem::path> hooks;
    // Files inside the project that the repository's settings run (a `core.fsmonitor` script, a
    // filter's command) and every file of a `core.hooksPath` folder inside it.
    std::vector<std::filesystem::path> program_files;
    // Keys whose value runs what no file pins (an expansion, a glob, code on the
    // command line, a script the shell parse cannot follow), with that value: a
    // recorded trust keeps the value's text but cannot check what it runs.
    std::vector<std::pair<std::string, std::string>> not_pinned;  // key, the command line's text
    // Keys of the families that run programs or enter other repositories that
    // no override can neutralise (`core.excludesFile`, `url.<base>.insteadOf`,
    // ...): every git command orvik would run unasked asks instead.
    std::vector<GitProgramKey> unsettled;
    // The overrides an untrusted project's git runs with: the fixed set, each
    // key above, each driver any configuration file git may read defines (in
    // any scope) and `submodule.<name>.ignore` for each name `.gitmodules` lists.
    git::GitGuard guard;
    // False when a key cannot be overridden on the command line (its
    // subsection holds "="), cannot be neutralised at all (`unsettled`), there
    // are more drivers than the overrides carry, or the review could not settle
    // what git will use: git must not run unasked in an untrusted project.
    bool guard_complete = true;
    // What a command the person approved runs with in the untrusted project:
    // every key the repository sets that the table does not pass, undone
    // (trust::approved_git), and the keys no value undoes.
    git::ApprovedGit approved;
    // How git reaches past the project: `core.worktree`, GIT_DIR, GIT_WORK_TREE or
    // GIT_COMMON_DIR leading outside, a `.git` file or `commondir` leading to
    // another repository's folder that does not link back here.
    std::vector<std::string> outside;
    // Why the review could not settle it (git failed, a `.git` git passes over).
    std::vector<std::string> unreviewed;
    // A partial clone (extensions.partialClone, or a remote.<name>.promisor, in
    // any scope): reading a missing object makes git fetch it from the remote.
    // True as well when the review could not settle what git will use.
    bool partial_clone = false;
    // Everything else the review read or looked for (the `.git` entry, alternates
    // files, the index, `.gitmodules`, includes that name no file yet): with the
    // files above, what a change of asks for the review again.
    std::vector<std::filesystem::path> watched;
    // The repository this review settled; nullopt when there is none or it could not be settled.
    std::optional<ReviewedRepository> repository;

    // One subject listing the keys that run programs and the hooks; nullopt when there are none.
    std::optional<TrustSubject> subject() const;
    // One subject listing the overridden keys that run no program; nullopt when there are none.
    std::optional<TrustSubject> overrides_subject() const;
    // One subject listing the unsettled keys; nullopt when there are none.
    std::optional<TrustSubject> unsettled_subject() const;
    // All three, as the trust prompt lists them.
    std::vector<TrustSubject> subjects() const;
};

// Reviews what git itself reports for the project root: `git config --list`
// with origins and scopes, run in `root` with `env` (the reduced environment
// git status gets; it runs no configured program), for the repository and each
// submodule, then every file an include names whatever its condition and each
// worktree's `config.worktree`, each listed on its own. Every scope but the
// user's global and the system file is repository input. Fails closed: what
// cannot be read or parsed, or a `.git` that git passes over, counts as naming
// programs. No repository, nothing reported.
// The scopes whose files a project names itself (its [env] sets GIT_CONFIG_GLOBAL or
// GIT_CONFIG_SYSTEM): what git reads there is the repository's input, whatever scope git reports.
struct ProjectGitScopes {
    bool global = false, system = false;
    bool any() const { return global || system; }
};
GitConfigReview review_git_config(const std::filesystem::path& root, const platform::EnvMap& env,
                                  ProjectGitScopes scopes = {});

// The scopes `project_env` (a project's [env] table) names, and `env` with them set: what
// git in the trusted project reads, so that its recorded trust covers those files too.
ProjectGitScopes project_git_scopes(const std::map<std::string, std::string>& project_env, platform::EnvMap& env);

// The decision a sub-agent working in `worktree`, a linked worktree of the project's
// repository, runs with: a trusted project's own; else an untrusted one for that root
// whose git follows a review of the worktree taken now with `env` (its `.git` file,
// its git folder and `config.worktree`, its `.gitmodules`), kept current as the
// project's is. Never the project's own review.
ProjectTrustPtr worktree_trust(const ProjectTrustPtr& project, const std::filesystem::path& worktree,
                               const platform::EnvMap& env);

// The keys of `review.unsettled`, as the reasons name them.
std::vector<std::string> unsettled_keys(const GitConfigReview& review);

// True when git could find a repository from `start` (a `.git` folder or file, or a bare
// repository, there or above), so that running git there can do anything at all.
bool may_be_git_repository(const std::filesystem::path& start);

}  // namespace orvik::trust

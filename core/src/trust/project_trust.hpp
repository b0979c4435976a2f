// Project trust: what in a project may make orvik run programs or loosen its guard, and the user's answer for it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "git/guard.hpp"
#include "trust/git_watch.hpp"
#include "trust/reviewed_repository.hpp"

namespace orvik::trust {

// One thing in the project that takes effect only in a trusted project
// (loosening [approval], an [env] table, git keys that name programs, an MCP
// server, an enabled plugin). Start-up collects them from every subsystem,
// shows the descriptions in the trust prompt and hashes the files.
struct TrustSubject {
    // One line for the prompt and the stderr notice: "MCP server `fs`: node server.js /tmp".
    std::string description;
    // Files whose bytes the recorded trust covers (a changed file asks again).
    std::vector<std::filesystem::path> files;
    // The same for the files of a component's folder, as its listing names them: text,
    // since a large plugin has thousands (a path keeps a heap block per name).
    std::vector<std::string> folder_files;
    // The own text of each entry whose program cannot be pinned to files (an expansion, a glob,
    // code on the command line): the record keeps these, so a changed text asks again, while
    // what such an entry runs cannot be checked after trust. Empty: everything is pinned.
    std::vector<std::string> unpinned_texts;
};

// The answer for one project, made at start-up and shared read-only by every
// service that must ask it (config merge, git, shell tools, MCP, plugins).
// An untrusted project's git answers follow its configuration when a watch is
// given: each is asked again before the git process it is for.
//
// A decision is for the project root it was made for (empty: a start outside
// any project) and for no other: the runtime refuses it for another root.
class ProjectTrust {
public:
    // No decision made: untrusted, so nothing that needs trust runs by accident.
    ProjectTrust() : ProjectTrust({}, false) {}
    // `git`: the review's answer (review_state); `watch`, when given, keeps it current instead.
    ProjectTrust(std::filesystem::path root, bool trusted, GitReviewState git = {},
                 std::shared_ptr<GitReviewWatch> watch = {})
        : root_(std::move(root)),
          trusted_(trusted),
          fixed_(std::make_shared<const GitReviewState>(std::move(git))),
          watch_(std::move(watch)) {}

    // The root the decision was made for; empty outside a project.
    const std::filesystem::path& root() const { return root_; }
    // Whether the decision stands for `root` (none: outside a project): only for its own.
    bool holds_for(const std::optional<std::filesystem::path>& root) const {
        return root_ == root.value_or(std::filesystem::path());
    }
    bool is_trusted() const { return trusted_; }
    // Untrusted: every git process runs with `git_guard()`, and the shell's
    // git commands get it through their environment.
    bool git_needs_guard() const { return !trusted_; }
    // The overrides git runs with; nullptr in a trusted project.
    std::shared_ptr<const git::GitGuard> git_guard() const {
        if (trusted_) return nullptr;
        auto state = git_state();
        return {state, &state->guard};
    }
    // False when git must not run in the project while it is untrusted: the
    // review could not settle what git would run, or git reads outside it.
    bool git_may_run() const {
        if (trusted_) return true;
        const auto state = git_state();
        return state->guard_complete && state->outside.empty();
    }
    // What git the person approved runs with in an untrusted project; nullopt when trusted.
    std::optional<git::ApprovedGit> git_approved() const {
        if (trusted_) return std::nullopt;
        return git_state()->approved;
    }
    // The keys of an untrusted project's git configuration no override neutralises; empty when trusted.
    std::vector<std::string> git_unsettled_keys() const {
        return trusted_ ? std::vector<std::string>{} : git_state()->unsettled;
    }
    // Why an untrusted project's git reaches outside it; empty when trusted or it does not.
    std::vector<std::string> git_reads_outside() const { return trusted_ ? std::vector<std::string>{} : git_state()->outside; }

    // The repository the review read; nullopt when it found none or could not settle it.
    std::optional<ReviewedRepository> git_repository() const { return git_state()->repository; }
    // Untrusted: why git started in `cwd` must ask: another repository than
    // the reviewed one, or `enters_submodules` while a gitlink leads into a
    // checkout whose configuration the review did not read.
    std::optional<std::string> git_repository_reason(const std::filesystem::path& cwd, bool enters_submodules) const {
        if (trusted_) return std::nullopt;
        const auto& repository = git_state()->repository;
        if (auto other = other_repository_reason(repository, cwd)) return other;
        if (enters_submodules && (!repository || !repository->all_submodules_reviewed))
            return std::string("git would enter a submodule or embedded repository that was not reviewed");
        return std::nullopt;
    }

private:
    std::shared_ptr<const GitReviewState> git_state() const { return watch_ ? watch_->current() : fixed_; }

    std::filesystem::path root_;
    bool trusted_ = false;
    std::shared_ptr<const GitReviewState> fixed_;
    std::shared_ptr<GitReviewWatch> watch_;
};

using ProjectTrustPtr = std::shared_ptr<const ProjectTrust>;

}  // namespace orvik::trust

// Re-reviewing an untrusted project's git configuration when what the review read changed.
#include "trust/git_watch.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "git_index/stamp.hpp"
#include "trust/git_review.hpp"

namespace fs = std::filesystem;

namespace orvik::trust {
namespace {

const auto stamp_of = git::path_stamp;

}  // namespace

GitReviewState review_state(const GitConfigReview& review) {
    return {review.guard,           review.guard_complete, review.outside,
            unsettled_keys(review), review.approved,       review.repository};
}

GitReviewWatch::GitReviewWatch(fs::path root, platform::EnvMap env, const GitConfigReview& review)
    : root_(std::move(root)), env_(std::move(env)) {
    generation_ = git::project_changes();
    hold(review);
}

void GitReviewWatch::hold(const GitConfigReview& review) {
    stamps_.clear();
    for (const auto* list : {&review.files, &review.hooks, &review.program_files, &review.watched})
        for (const auto& path : *list) stamps_.emplace_back(path, stamp_of(path));
    state_ = std::make_shared<const GitReviewState>(review_state(review));
}

std::shared_ptr<const GitReviewState> GitReviewWatch::current() {
    std::lock_guard lock(mutex_);
    const auto changes = git::project_changes();
    const bool moved = std::any_of(stamps_.begin(), stamps_.end(), [](const auto& s) {
        return stamp_of(s.first) != s.second;
    });
    if (moved || changes != generation_) {
        // A change no allowed tool made (a pull in another terminal): what else git answers
        // from these files (git::is_partial_clone) looks again too. Only then: another
        // watch's change (a sub-agent's worktree) must not make this one's every git review again.
        if (moved) git::note_project_changed();
        generation_ = git::project_changes();
        hold(review_git_config(root_, env_));
    }
    return state_;
}

ProjectTrustPtr worktree_trust(const ProjectTrustPtr& project, const fs::path& worktree, const platform::EnvMap& env) {
    // The person trusted the project, and the worktree is a checkout of it.
    if (project && project->is_trusted()) return project;
    const auto review = review_git_config(worktree, env);
    auto watch = std::make_shared<GitReviewWatch>(worktree, env, review);
    return std::make_shared<const ProjectTrust>(worktree, false, review_state(review), std::move(watch));
}

}  // namespace orvik::trust

// An untrusted project's git review kept current: compared before each git process, done again after a change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "git/guard.hpp"
#include "platform/env.hpp"
#include "trust/reviewed_repository.hpp"
#include "util/file_stamp.hpp"

namespace orvik::trust {

struct GitConfigReview;

// What an untrusted project's git runs with, as one review found it.
struct GitReviewState {
    git::GitGuard guard;
    bool guard_complete = true;
    // How git reaches past the project's folder: "core.worktree leads to /elsewhere", ...
    std::vector<std::string> outside;
    // Keys no override neutralises: why git asks, in their own words.
    std::vector<std::string> unsettled;
    // What git the person approved runs with (GitConfigReview::approved).
    git::ApprovedGit approved;
    std::optional<ReviewedRepository> repository;
};

// What `review` found, as the trust decision keeps it.
GitReviewState review_state(const GitConfigReview& review);

// Holds the latest review of the project's git configuration with the stamps
// of every file it read or looked for. current() compares those stamps (no
// process started) and reviews again when one differs, or when the person
// allowed a change in the project since (git::note_project_changed: a new
// `.gitattributes` in any folder is no stamp the review took). Shared by the
// trust decision; every git process of an untrusted project asks it first.
class GitReviewWatch {
public:
    GitReviewWatch(std::filesystem::path root, platform::EnvMap env, const GitConfigReview& review);

    std::shared_ptr<const GitReviewState> current();

private:
    using Stamp = util::FileStamp;
    void hold(const GitConfigReview& review);

    std::filesystem::path root_;
    platform::EnvMap env_;
    std::mutex mutex_;  // held across a review: the next git waits for its answer
    std::shared_ptr<const GitReviewState> state_;
    std::vector<std::pair<std::filesystem::path, Stamp>> stamps_;
    std::uint64_t generation_ = 0;
};

}  // namespace orvik::trust

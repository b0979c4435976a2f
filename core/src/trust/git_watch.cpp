// Re-reviewing an untrusted project's git configuration when what the review read changed.
#include "trust/git_watch.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "trust/git_review.hpp"
#include "util/syscalls.hpp"

namespace fs = std::filesystem;

namespace orvik::trust {
namespace {

std::tuple<std::int64_t, std::int64_t, std::int64_t, std::uint64_t, std::uint32_t> stamp_of(const fs::path& path) {
    struct stat st {};
    if (util::sys::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size, st.st_ino, st.st_mode};
}

}  // namespace

GitReviewWatch::GitReviewWatch(fs::path root, platform::EnvMap env, const GitConfigReview& review)
    : root_(std::move(root)), env_(std::move(env)) {
    generation_ = git::project_changes();
    hold(review);
}

void GitReviewWatch::hold(const GitConfigReview& review) {
    stamps_.clear();
    for (const auto* list : {&review.files, &review.hooks, &review.program_files, &review.watched})
        for (const auto& path : *list) stamps_.emplace_back(path, stamp_of(path));
    state_ = std::make_shared<const GitReviewState>(
        GitReviewState{review.guard, review.guard_complete, review.outside, review.repository});
}

std::shared_ptr<const GitReviewState> GitReviewWatch::current() {
    std::lock_guard lock(mutex_);
    const auto changes = git::project_changes();
    const bool same = changes == generation_ && std::all_of(stamps_.begin(), stamps_.end(), [](const auto& s) {
                          return stamp_of(s.first) == s.second;
                      });
    if (!same) {
        generation_ = changes;
        hold(review_git_config(root_, env_));
    }
    return state_;
}

}  // namespace orvik::trust

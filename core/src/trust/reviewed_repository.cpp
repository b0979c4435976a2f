// The one-repository rule: an untrusted project's git runs on the repository the review read.
#include "trust/reviewed_repository.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "git/layout.hpp"

namespace fs = std::filesystem;

namespace orvik::trust {
namespace {

std::optional<fs::path> real(const fs::path& path) {
    std::error_code ec;
    auto out = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return out;
}

}  // namespace

std::optional<std::string> other_repository_reason(const std::optional<ReviewedRepository>& reviewed,
                                                   const fs::path& cwd) {
    const auto found = git::find_checkout(cwd);
    if (!found) return std::nullopt;
    const fs::path where = found->work_tree.empty() ? *found->git_dir : found->work_tree;
    if (found->hidden)
        return fmt::format("git's folder for {} leads into a place the sandbox hides, so it cannot be reviewed",
                           where.string());
    const auto git_dir = found->git_dir ? real(*found->git_dir) : std::nullopt;
    const auto other = [&] { return fmt::format("another repository: {}", where.string()); };
    if (!reviewed || !git_dir) return other();
    if (*git_dir == reviewed->git_dir) return std::nullopt;
    const auto common = found->common_dir ? real(*found->common_dir) : git_dir;
    std::error_code ec;
    // Another worktree of the same repository reads the configuration reviewed, unless it has its own.
    if (common == reviewed->common_dir && !fs::exists(*git_dir / "config.worktree", ec)) return std::nullopt;
    if (std::find(reviewed->submodules.begin(), reviewed->submodules.end(), *git_dir) != reviewed->submodules.end())
        return std::nullopt;
    return other();
}

}  // namespace orvik::trust

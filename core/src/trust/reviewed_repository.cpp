// The one-repository rule: an untrusted project's git runs on the repository the review read.
#include "trust/reviewed_repository.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "git/guard.hpp"
#include "git/layout.hpp"
#include "git/repository.hpp"
#include "git_index/stamp.hpp"

namespace fs = std::filesystem;

namespace orvik::trust {
namespace {

std::optional<fs::path> real(const fs::path& path) {
    std::error_code ec;
    auto out = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return out;
}

// An answer for one working folder, with the stamps of what the search read: the
// folders it walked (an entry appearing in one changes its stamp), the `.git`
// entry, the git folder (a `config.worktree` appearing) and its `commondir`.
struct Answer {
    std::optional<ReviewedRepository> reviewed;
    std::optional<std::string> reason;
    std::vector<std::pair<fs::path, util::FileStamp>> stamps;
    std::uint64_t changes = 0;
};

std::vector<std::pair<fs::path, util::FileStamp>> search_stamps(const fs::path& cwd,
                                                                const std::optional<git::CheckoutLayout>& found) {
    std::vector<std::pair<fs::path, util::FileStamp>> out;
    const auto stamp = [&](const fs::path& path) { out.emplace_back(path, git::path_stamp(path)); };
    const fs::path top = !found ? fs::path() : found->work_tree.empty() ? found->git_dir.value_or(fs::path())
                                                                        : found->work_tree;
    for (fs::path dir = git::normalized(cwd);; dir = dir.parent_path()) {
        stamp(dir);
        if (dir == top || dir.empty() || dir == dir.parent_path()) break;
    }
    if (!found) return out;
    if (!found->work_tree.empty()) stamp(found->work_tree / ".git");
    if (found->git_dir) {
        stamp(*found->git_dir);
        stamp(*found->git_dir / "commondir");
    }
    return out;
}

std::optional<std::string> decide(const std::optional<ReviewedRepository>& reviewed,
                                  const std::optional<git::CheckoutLayout>& found) {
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

}  // namespace

std::optional<std::string> other_repository_reason(const std::optional<ReviewedRepository>& reviewed,
                                                   const fs::path& cwd) {
    static std::mutex mutex;
    static std::map<fs::path, Answer> answers;
    // Read before the files are: a change allowed meanwhile is seen by the next command.
    const std::uint64_t changes = git::project_changes();
    {
        std::lock_guard lock(mutex);
        if (auto it = answers.find(cwd); it != answers.end() && it->second.changes == changes &&
                                         it->second.reviewed == reviewed &&
                                         std::all_of(it->second.stamps.begin(), it->second.stamps.end(),
                                                     [](const auto& s) { return git::path_stamp(s.first) == s.second; }))
            return it->second.reason;
    }
    // Stamped before the answer is read, and kept only when the search found the same
    // both times: a change while it ran is seen by the next command.
    const auto first = git::find_checkout(cwd);
    Answer answer{reviewed, std::nullopt, search_stamps(cwd, first), changes};
    const auto found = git::find_checkout(cwd);
    answer.reason = decide(reviewed, found);
    auto reason = answer.reason;
    const auto same = [](const std::optional<git::CheckoutLayout>& a, const std::optional<git::CheckoutLayout>& b) {
        return a.has_value() == b.has_value() &&
               (!a || (a->layout == b->layout && a->work_tree == b->work_tree && a->git_dir == b->git_dir &&
                       a->common_dir == b->common_dir && a->hidden == b->hidden));
    };
    std::lock_guard lock(mutex);
    if (same(first, found)) answers.insert_or_assign(cwd, std::move(answer));
    else answers.erase(cwd);
    return reason;
}

}  // namespace orvik::trust

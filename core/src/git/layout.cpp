// Classifying a `.git` entry by git's own layouts, from the files alone.
#include "git/layout.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "git/repository.hpp"
#include "places/sensitive_places.hpp"
#include "util/ascii.hpp"
#include "util/read_file.hpp"
#include "util/syscalls.hpp"

namespace fs = std::filesystem;

namespace orvik::git {
namespace {

// Submodules nest in their super's `modules` folder; deeper chains are not followed.
constexpr int kMaxSuperDepth = 8;

std::optional<fs::path> real(const fs::path& path) {
    std::error_code ec;
    auto out = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return out;
}

bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

// `<common>/worktrees/<name>` whose `gitdir` names `dot_git` back and whose `commondir` leads to `<common>`.
bool is_linked_worktree(const fs::path& git_dir, const std::optional<fs::path>& common, const fs::path& dot_git) {
    if (!common || git_dir.parent_path().filename() != "worktrees") return false;
    if (real(*common) != git_dir.parent_path().parent_path()) return false;
    auto read = util::read_regular_file(git_dir / "gitdir", 64 * 1024);
    if (!read || !*read) return false;
    const fs::path named{std::string(util::trim_ascii_space(**read))};
    return !named.empty() && same_file(named.is_absolute() ? named : git_dir / named, dot_git);
}

std::optional<CheckoutLayout> layout_at(const fs::path& work_tree, int depth);

// `<super's git folder>/modules/<path of the checkout below the super>`, the
// super being the nearest checkout above that follows git's own layouts too.
bool is_submodule(const fs::path& git_dir, const fs::path& work_tree, int depth) {
    if (depth >= kMaxSuperDepth || !work_tree.has_parent_path() || work_tree.parent_path() == work_tree) return false;
    const auto super_top = find_repository_top(work_tree.parent_path());
    if (!super_top) return false;
    const auto super = layout_at(*super_top, depth + 1);
    if (!super || !super->is_own() || super->hidden) return false;
    const fs::path below = work_tree.lexically_relative(*super_top);
    if (below.empty() || *below.begin() == "..") return false;
    // A link on the way (`modules/pkg -> ~/.ssh`) makes the real path differ.
    for (const auto& base : {super->git_dir, super->common_dir})
        if (base && git_dir == (*base / "modules" / below).lexically_normal()) return true;
    return false;
}

std::optional<CheckoutLayout> layout_at(const fs::path& work_tree, int depth) {
    const fs::path dot_git = work_tree / ".git";
    struct stat st {};
    if (util::sys::fstatat(AT_FDCWD, dot_git.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    CheckoutLayout out{.work_tree = work_tree};
    std::optional<fs::path> named;
    if (S_ISDIR(st.st_mode)) named = dot_git;
    else if (S_ISREG(st.st_mode)) named = read_gitdir_file(dot_git);
    else if (S_ISLNK(st.st_mode)) named = dot_git;
    if (!named) return out;
    out.git_dir = normalized(*named);
    out.common_dir = read_commondir(*out.git_dir);
    const auto git_dir = real(*out.git_dir);
    const auto common = out.common_dir ? real(*out.common_dir) : git_dir;
    // The sandbox's own answer: a git folder in a place it hides is not there for a confined git.
    const auto site = places::process_site("/");
    const auto hidden = [&](const std::optional<fs::path>& dir) {
        return !dir || places::is_hidden_place(dir->native(), site);
    };
    out.hidden = hidden(git_dir) || hidden(common);
    if (out.hidden || S_ISLNK(st.st_mode)) return out;
    if (S_ISDIR(st.st_mode)) {
        if (!out.common_dir) out.layout = Layout::Folder;
    } else if (is_linked_worktree(*git_dir, out.common_dir, dot_git)) {
        out.layout = Layout::LinkedWorktree;
    } else if (!out.common_dir && is_submodule(*git_dir, work_tree, depth)) {
        out.layout = Layout::Submodule;
    }
    if (out.is_own()) {
        out.git_dir = *git_dir;
        out.common_dir = *common;
    }
    return out;
}

}  // namespace

std::optional<CheckoutLayout> checkout_layout(const fs::path& work_tree) {
    return layout_at(normalized(work_tree), 0);
}

std::optional<CheckoutLayout> find_checkout(const fs::path& cwd) {
    const auto top = find_repository_top(normalized(cwd), {.bare_counts = true});
    if (!top) return std::nullopt;
    if (auto layout = checkout_layout(*top)) return layout;
    return CheckoutLayout{.layout = Layout::Other, .work_tree = {}, .git_dir = *top, .common_dir = {}, .hidden = false};
}

}  // namespace orvik::git

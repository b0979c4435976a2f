// The repository's folders: the project root, its work tree and every enclosing work tree, found by lstat alone.
#include "places/repository_folders.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "places/sensitive_places.hpp"
#include "platform/folders.hpp"
#include "platform/program_lookup.hpp"
#include "util/real_path.hpp"

namespace orvik::places {

namespace fs = std::filesystem;

namespace {

// A `.git` entry of any kind, a dangling link too, as git's own walk counts one.
bool holds_git_entry(const fs::path& dir) {
    struct stat st {};
    return ::lstat((dir / ".git").c_str(), &st) == 0;
}

std::optional<std::string> real_form(const fs::path& path) {
    std::error_code ec;
    const auto real = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return util::lexically_normal(real.native());
}

// Every home the walk must not enter or take: the caller's, this process's, the
// account's and the machine's people's, each as written and by its real path.
std::vector<std::string> all_homes(const std::vector<std::string>& homes) {
    std::vector<std::string> out;
    auto add = [&](const std::string& home) {
        if (!home.starts_with('/')) return;
        for (auto form : {std::optional(util::lexically_normal(home)), real_form(home)})
            if (form && *form != "/" && std::find(out.begin(), out.end(), *form) == out.end()) out.push_back(*form);
    };
    for (const auto& home : homes) add(home);
    if (const char* own = std::getenv("HOME")) add(own);
    if (const auto& account = account_home()) add(*account);
    for (const auto& home : people_homes()) add(home);
    return out;
}

bool is_or_holds_home(const std::string& dir, const std::vector<std::string>& homes) {
    return std::any_of(homes.begin(), homes.end(), [&](const std::string& home) { return util::is_within(home, dir); });
}

// The nearest work tree from `start` up (itself included); none once the walk reaches a home,
// `stop` (the temp folder that holds the start) or `/`.
std::optional<std::string> nearest_work_tree(const fs::path& start, const std::optional<fs::path>& stop,
                                             const std::vector<std::string>& homes) {
    for (fs::path dir = start; dir != dir.root_path() && !dir.empty(); dir = dir.parent_path()) {
        if (stop && dir == *stop) return std::nullopt;
        if (std::find(homes.begin(), homes.end(), dir.native()) != homes.end()) return std::nullopt;
        if (holds_git_entry(dir)) return dir.native();
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string> repository_folders(const fs::path& project_root, const std::vector<std::string>& homes) {
    if (project_root.empty()) return {};
    std::error_code ec;
    const auto root = real_form(fs::absolute(project_root, ec));
    if (ec || !root || *root == "/") return {};
    std::vector<std::string> out = {*root};
    const auto kept_homes = all_homes(homes);
    const auto temps = platform::shared_temp_folders(
        std::getenv("TMPDIR") ? std::optional<std::string_view>(std::getenv("TMPDIR")) : std::nullopt);
    const auto stop = platform::walk_stop(*root, temps);
    for (fs::path from = *root;;) {
        const auto tree = nearest_work_tree(from, stop, kept_homes);
        // A home's dotfiles repository is the person's, not the project's.
        if (!tree || is_or_holds_home(*tree, kept_homes)) break;
        if (std::find(out.begin(), out.end(), *tree) == out.end()) out.push_back(*tree);
        from = fs::path(*tree).parent_path();
    }
    return out;
}

std::vector<std::string> session_repository_folders(const fs::path& project_root,
                                                    const std::vector<std::string>& homes) {
    auto out = repository_folders(project_root, homes);
    if (const auto own = platform::own_project_root())
        for (auto& folder : repository_folders(*own, homes))
            if (std::find(out.begin(), out.end(), folder) == out.end()) out.push_back(std::move(folder));
    return out;
}

void keep_repository_apart(const std::optional<fs::path>& root) {
    platform::set_repository_folders_of(&session_repository_folders);
    if (root) platform::set_own_project_root(*root);
}

}  // namespace orvik::places

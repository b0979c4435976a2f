// Partial-clone detection from the configuration files' text, cached by their stamps.
#include "git/partial_clone.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "git/guard.hpp"
#include "git/layout.hpp"
#include "util/ascii.hpp"
#include "util/read_file.hpp"
#include "util/syscalls.hpp"

namespace fs = std::filesystem;

namespace orvik::git {
namespace {

constexpr std::uint64_t kConfigLimit = 64 << 20;
constexpr std::chrono::seconds kGitTimeout{10};

// What identifies a file's or folder's version cheaply; all zero when it is missing.
using Stamp = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::uint64_t, std::uint32_t>;
Stamp stamp_of(const fs::path& path) {
    struct stat st {};
    if (util::sys::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size, st.st_ino, st.st_mode};
}

struct Decision {
    std::vector<std::pair<fs::path, Stamp>> stamps;
    bool partial = true;
};

std::string variable(const platform::EnvMap& env, const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
}

// The environment that changes where git looks or what it reads: part of the cache's key.
std::string environment_key(const platform::EnvMap& env) {
    std::string key;
    for (const auto& [name, value] : env)
        if (name.starts_with("GIT_") || name == "HOME" || name == "XDG_CONFIG_HOME") key += name + '=' + value + '\0';
    return key;
}

bool is_false(std::string_view value) {
    const std::string v = util::ascii_lower(value);
    return v == "false" || v == "no" || v == "off" || v == "0";
}

// git's own answer: the two keys in every scope.
bool ask_git(const fs::path& cwd, const platform::EnvMap& env) {
    static const GitGuard kGuard;
    const std::vector<std::string> args{"config", "--get-regexp", "^(extensions\\.partialclone|remote\\..*\\.promisor)$"};
    auto ran = run_git(&kGuard, args, {.cwd = cwd, .env = env, .timeout = kGitTimeout});
    if (!ran || ran->timed_out) return true;
    if (ran->exit_code == 1 && ran->stdout_data.empty()) return false;  // none set
    if (ran->exit_code != 0) return true;
    std::string_view text = ran->stdout_data;
    while (!text.empty()) {
        const auto end = std::min(text.find('\n'), text.size());
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        const auto space = line.find(' ');
        const std::string_view key = line.substr(0, space);
        const std::string_view value = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
        if (key == "extensions.partialclone" ? !value.empty() : space == std::string_view::npos || !is_false(value))
            return true;
    }
    return false;
}

Decision decide(const fs::path& cwd, const platform::EnvMap& env) {
    Decision out;
    // Every folder the search passes: a `.git` appearing in one changes its stamp.
    const auto found = find_checkout(cwd);
    for (fs::path dir = cwd;; dir = dir.parent_path()) {
        out.stamps.emplace_back(dir, stamp_of(dir));
        if ((found && dir == found->work_tree) || dir == dir.parent_path() || dir.empty()) break;
    }
    if (!found) {
        out.partial = false;
        return out;
    }
    std::vector<fs::path> files;
    if (!found->work_tree.empty()) files.push_back(found->work_tree / ".git");
    if (found->git_dir) {
        files.insert(files.end(), {*found->git_dir / "commondir", *found->git_dir / "config.worktree"});
        files.push_back(found->common_dir.value_or(*found->git_dir) / "config");
    }
    const std::string home = variable(env, "HOME");
    const std::string xdg = variable(env, "XDG_CONFIG_HOME");
    if (!home.empty()) files.push_back(fs::path(home) / ".gitconfig");
    if (!xdg.empty()) files.push_back(fs::path(xdg) / "git/config");
    else if (!home.empty()) files.push_back(fs::path(home) / ".config/git/config");
    files.push_back("/etc/gitconfig");
    bool plain = !env.contains("GIT_CONFIG_PARAMETERS") && !env.contains("GIT_CONFIG_COUNT") &&
                 !env.contains("GIT_DIR") && !env.contains("GIT_COMMON_DIR") && !env.contains("GIT_CONFIG_GLOBAL") &&
                 !env.contains("GIT_CONFIG_SYSTEM") && !env.contains("GIT_CONFIG");
    for (const auto& file : files) {
        out.stamps.emplace_back(file, stamp_of(file));
        if (!plain || file.filename() == ".git" || file.filename() == "commondir") continue;
        auto read = util::read_regular_file(file, kConfigLimit);
        if (!read) {
            plain = false;
            continue;
        }
        if (!*read) continue;
        const std::string text = util::ascii_lower(**read);
        if (text.find("promisor") != std::string::npos || text.find("partialclone") != std::string::npos ||
            text.find("include") != std::string::npos)
            plain = false;
    }
    out.partial = plain ? false : ask_git(cwd, env);
    return out;
}

}  // namespace

bool is_partial_clone(const fs::path& cwd, const platform::EnvMap& env) {
    static std::mutex mutex;
    static std::map<std::string, Decision> cache;
    const fs::path start = normalized(cwd);
    const std::string key = start.native() + '\0' + environment_key(env);
    {
        std::lock_guard lock(mutex);
        if (auto it = cache.find(key); it != cache.end()) {
            const auto& stamps = it->second.stamps;
            if (std::all_of(stamps.begin(), stamps.end(), [](const auto& s) { return stamp_of(s.first) == s.second; }))
                return it->second.partial;
        }
    }
    Decision decision = decide(start, env);
    const bool partial = decision.partial;
    std::lock_guard lock(mutex);
    cache.insert_or_assign(key, std::move(decision));
    return partial;
}

}  // namespace orvik::git

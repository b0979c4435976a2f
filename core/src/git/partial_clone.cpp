// Partial-clone detection from the configuration files' text, cached by their stamps.
#include "git/partial_clone.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "git/guard.hpp"
#include "git/layout.hpp"
#include "git_index/stamp.hpp"
#include "util/ascii.hpp"
#include "util/read_file.hpp"
#include "util/syscalls.hpp"

namespace fs = std::filesystem;

namespace orvik::git {
namespace {

constexpr std::uint64_t kConfigLimit = 64 << 20;
constexpr std::chrono::seconds kGitTimeout{10};

using Stamp = util::FileStamp;
const auto stamp_of = path_stamp;

struct Decision {
    std::vector<std::pair<fs::path, Stamp>> stamps;
    bool partial = true;
    // The repository's own configuration file, where a clone or a fetch turns it into a partial
    // clone: while no change was allowed in the project (project_changes()), its stamp alone is
    // compared. Empty when no repository was found: then every stamp is.
    fs::path config;
    Stamp config_stamp;
    std::uint64_t changes = 0;
};

// The variables that change where git looks or what it reads, from `env` or this
// process's environment: the cache's key, read without copying the whole environment.
platform::EnvMap relevant_environment(const platform::EnvMap* env) {
    static constexpr const char* kNames[] = {
        "HOME",          "XDG_CONFIG_HOME",    "GIT_DIR",         "GIT_COMMON_DIR",       "GIT_WORK_TREE",
        "GIT_CONFIG",    "GIT_CONFIG_GLOBAL",  "GIT_CONFIG_SYSTEM", "GIT_CONFIG_NOSYSTEM", "GIT_CONFIG_COUNT",
        "GIT_CONFIG_PARAMETERS", "GIT_CEILING_DIRECTORIES", "GIT_DISCOVERY_ACROSS_FILESYSTEM"};
    const auto get = [&](const std::string& name) -> std::optional<std::string> {
        if (env) {
            auto it = env->find(name);
            return it == env->end() ? std::nullopt : std::optional(it->second);
        }
        const char* value = std::getenv(name.c_str());
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    platform::EnvMap out;
    for (const char* name : kNames)
        if (auto value = get(name)) out.emplace(name, std::move(*value));
    // The pairs GIT_CONFIG_COUNT announces.
    if (auto count = out.find("GIT_CONFIG_COUNT"); count != out.end()) {
        std::size_t n = 0;
        std::from_chars(count->second.data(), count->second.data() + count->second.size(), n);
        for (std::size_t i = 0; i < std::min<std::size_t>(n, 1024); ++i)
            for (const char* kind : {"GIT_CONFIG_KEY_", "GIT_CONFIG_VALUE_"})
                if (auto value = get(kind + std::to_string(i))) out.emplace(kind + std::to_string(i), std::move(*value));
    }
    return out;
}

std::string variable(const platform::EnvMap& env, const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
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
    const std::string& out = ran->stdout_data;
    for (std::size_t at = 0; at < out.size();) {
        const auto end = std::min(out.find('\n', at), out.size());
        const std::string line = out.substr(at, end - at);
        at = end + 1;
        const auto space = line.find(' ');
        const std::string key = line.substr(0, space);
        const std::string value = space == std::string::npos ? std::string() : line.substr(space + 1);
        if (key == "extensions.partialclone" ? !value.empty() : space == std::string::npos || !is_false(value))
            return true;
    }
    return false;
}

Decision decide(const fs::path& cwd, const platform::EnvMap& env, const platform::EnvMap* whole_env) {
    Decision out;
    // Every folder the search passes: a `.git` appearing in one changes its stamp.
    // Every folder the search passed below the one it stopped at: a `.git` appearing in
    // one changes its stamp. The top's own `.git` is stamped with the files.
    const auto found = find_checkout(cwd);
    const fs::path top = !found ? fs::path() : found->work_tree.empty() ? *found->git_dir : found->work_tree;
    for (fs::path dir = cwd; dir != top; dir = dir.parent_path()) {
        out.stamps.emplace_back(dir, stamp_of(dir));
        if (dir == dir.parent_path() || dir.empty()) break;
    }
    if (!found) {
        out.partial = false;
        return out;
    }
    std::vector<fs::path> files;
    if (!found->work_tree.empty()) files.push_back(found->work_tree / ".git");
    if (found->git_dir) {
        files.insert(files.end(), {*found->git_dir / "commondir", *found->git_dir / "config.worktree"});
        out.config = found->common_dir.value_or(*found->git_dir) / "config";
        out.config_stamp = stamp_of(out.config);
        files.push_back(out.config);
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
        // A missing file is watched through the folder it would appear in.
        const Stamp stamp = stamp_of(file);
        fs::path watched = file;
        if (stamp == Stamp{})
            while (watched.has_parent_path() && watched != watched.parent_path() && stamp_of(watched) == Stamp{})
                watched = watched.parent_path();
        if (std::none_of(out.stamps.begin(), out.stamps.end(), [&](const auto& s) { return s.first == watched; }))
            out.stamps.emplace_back(watched, watched == file ? stamp : stamp_of(watched));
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
    out.partial = plain ? false : ask_git(cwd, whole_env ? *whole_env : platform::current_env());
    return out;
}

}  // namespace

bool is_partial_clone(const fs::path& cwd, const platform::EnvMap* whole_env) {
    static std::mutex mutex;
    static std::map<std::string, Decision> cache;
    // Built without copying the environment: this runs for every git verdict.
    const platform::EnvMap env = relevant_environment(whole_env);
    std::string key = cwd.native();
    for (const auto& [name, value] : env) {
        key += '\0';
        key += name;
        key += '=';
        key += value;
    }
    // Read before the files are: a change allowed meanwhile is seen by the next verdict.
    const std::uint64_t changes = project_changes();
    {
        std::lock_guard lock(mutex);
        if (auto it = cache.find(key); it != cache.end()) {
            Decision& known = it->second;
            if (!known.config.empty() && known.changes == changes && stamp_of(known.config) == known.config_stamp)
                return known.partial;
            const auto& stamps = known.stamps;
            if (std::all_of(stamps.begin(), stamps.end(), [](const auto& s) { return stamp_of(s.first) == s.second; })) {
                known.changes = changes;
                return known.partial;
            }
        }
    }
    Decision decision = decide(normalized(cwd), env, whole_env);
    decision.changes = changes;
    const bool partial = decision.partial;
    std::lock_guard lock(mutex);
    cache.insert_or_assign(key, std::move(decision));
    return partial;
}

}  // namespace orvik::git

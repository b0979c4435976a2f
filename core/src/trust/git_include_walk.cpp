// Walking the files git's configuration includes before any git that follows them runs.
#include "trust/git_include_walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "git/repository.hpp"
#include "trust/git_config_listing.hpp"
#include "util/owned_dir.hpp"
#include "util/read_file.hpp"
#include "util/ascii.hpp"
#include "util/syscalls.hpp"

namespace fs = std::filesystem;

namespace orvik::trust {
namespace {

// git stops at this depth of includes (and fails), opening nothing deeper.
constexpr int kWalkDepth = 10;
constexpr std::chrono::seconds kWalkTimeout{10};
// Files larger than this are listed by git whatever they hold.
constexpr std::size_t kScanLimit = 8u << 20;

// Whether a configuration file may name an include: git spells a section's name with its
// own letters only (no escapes, no continuations), so a file without "include" in any case
// names none, and git need not list it. What cannot be read as a regular file is left to
// the listing.
bool may_include(const fs::path& file) {
    const auto text = util::read_regular_file(file, kScanLimit);
    return !text || !*text || util::ascii_lower(**text).find("include") != std::string::npos;
}

// What an include (or a root) names, as git would open it: links followed.
struct Target {
    enum class Kind { Missing, File, Other, Unreadable } kind = Kind::Missing;
    mode_t mode = 0;
};

// Whether the path names one of the opening process's own descriptors (`/dev/stdin`, `/dev/fd/3`,
// `/proc/self/fd/0`, a link to one): what orvik sees there is not what git opens.
bool names_own_descriptor(fs::path path) {
    for (int hops = 0; hops < 40; ++hops) {
        const std::string text = path.lexically_normal().string();
        for (std::string_view own : {"/dev/stdin", "/dev/stdout", "/dev/stderr", "/dev/fd/", "/proc/self/", "/proc/thread-self/"})
            if (text == own || (own.ends_with('/') && text.starts_with(own))) return true;
        std::error_code ec;
        if (!fs::is_symlink(path, ec)) return false;
        const fs::path to = fs::read_symlink(path, ec);
        if (ec) return false;
        path = to.is_absolute() ? to : path.parent_path() / to;
    }
    return true;
}

Target target_of(const fs::path& path) {
    if (names_own_descriptor(path)) return {Target::Kind::Other, 0};
    struct stat st {};
    if (util::sys::fstatat(AT_FDCWD, path.c_str(), &st, 0) != 0)
        return {errno == ENOENT || errno == ENOTDIR ? Target::Kind::Missing : Target::Kind::Unreadable, 0};
    return {S_ISREG(st.st_mode) ? Target::Kind::File : Target::Kind::Other, st.st_mode};
}

// Whether git opening or reading it may wait: a fifo waits for a writer, a terminal for a key.
bool may_wait(mode_t mode) { return S_ISFIFO(mode) || S_ISCHR(mode); }

// The one decision: whether a target stops the review before git reads it.
bool refuses(const Target& target, bool person) {
    if (target.kind != Target::Kind::Other) return false;
    return !person || may_wait(target.mode);
}

// git reads the file named and nothing else: no repository, no person's or machine's file,
// no configuration from the environment, no standard input (the capture gives it /dev/null).
platform::EnvMap listing_env(const platform::EnvMap& env) {
    platform::EnvMap out;
    for (const auto& [name, value] : env)
        if (!name.starts_with("GIT_")) out.emplace(name, value);
    out["GIT_DIR"] = "/dev/null";
    out["GIT_CONFIG_NOSYSTEM"] = "1";
    out["GIT_CONFIG_GLOBAL"] = "/dev/null";
    return out;
}

bool truthy(const platform::EnvMap& env, const char* name) {
    const auto it = env.find(name);
    if (it == env.end()) return false;
    const std::string v = util::ascii_lower(it->second);
    return !(v.empty() || v == "0" || v == "false" || v == "no" || v == "off");
}

struct Pending {
    fs::path file;
    bool person = false;
    int depth = 0;
};

class Walker {
public:
    Walker(const platform::EnvMap& env, const git::GitGuard* guard)
        : env_(env), options_{.cwd = fs::path("/"), .env = listing_env(env), .timeout = kWalkTimeout}, guard_(guard) {}

    void root(const ConfigRoot& root) {
        const auto target = target_of(root.file);
        if (refuses(target, root.person)) {
            refuse(fmt::format("a git configuration file is not a regular file: {}", root.file.string()), root.file);
            return;
        }
        if (target.kind == Target::Kind::File) queue(root.file, root.person, 0);
    }

    IncludeWalk run() {
        while (!pending_.empty()) {
            auto queued = std::move(pending_);
            pending_.clear();
            std::vector<Pending> round;
            for (auto& file : queued)
                if (may_include(file.file)) round.push_back(std::move(file));
            std::vector<std::expected<platform::PendingCapture, platform::ProcessError>> started;
            for (const auto& file : round) started.push_back(git::start_git(guard_, file_listing_args(file.file), options_));
            for (std::size_t i = 0; i < round.size(); ++i) {
                FileListing ran = started[i] ? started[i]->finish() : std::unexpected(started[i].error());
                follow(round[i], ran);
                if (!round[i].person) walk_.listings.emplace(round[i].file, std::move(ran));
            }
        }
        return std::move(walk_);
    }

private:
    void queue(const fs::path& file, bool person, int depth) {
        std::error_code ec;
        const fs::path real = fs::weakly_canonical(file, ec);
        if (!seen_.insert(ec ? file.lexically_normal() : real).second) return;
        if (!person) walk_.listed.push_back(opened_path(file));
        pending_.push_back({file, person, depth});
    }

    void refuse(std::string reason, const fs::path& path) {
        walk_.refused.push_back(std::move(reason));
        walk_.blocked.push_back(opened_path(path));
    }

    // What a listing failed to show, git's full listing fails at too, and says why.
    void follow(const Pending& file, const FileListing& ran) {
        if (!ran || ran->timed_out || ran->exit_code != 0 || file.depth >= kWalkDepth) return;
        const auto entries = parse_config_listing(ran->stdout_data, false);
        if (!entries) return;
        for (const auto& e : *entries) {
            if (!e.origin.starts_with("file:")) continue;
            const fs::path holder(e.origin.substr(5));
            const auto included = included_file(e, holder, env_);
            if (!included) continue;
            const std::string named = fmt::format("{} = {}", e.dotted(), e.value);
            // `~user/` and `%(prefix)/` in the person's own files are theirs to name.
            if (included->empty()) {
                if (!file.person) walk_.refused.push_back(fmt::format("an include names a file the review cannot resolve: {}", named));
                continue;
            }
            const auto target = target_of(*included);
            if (refuses(target, file.person)) {
                refuse(fmt::format("an include names what is not a regular file: {} = {}", e.dotted(),
                                   included->lexically_normal().string()),
                       *included);
                continue;
            }
            if (target.kind == Target::Kind::File) queue(*included, file.person, file.depth + 1);
        }
    }

    const platform::EnvMap& env_;
    const platform::CaptureOptions options_;
    const git::GitGuard* guard_;
    IncludeWalk walk_;
    std::vector<Pending> pending_;
    std::set<fs::path> seen_;
};

}  // namespace

IncludeWalk walk_includes(const std::vector<ConfigRoot>& roots, const platform::EnvMap& env,
                          const git::GitGuard* guard) {
    Walker walker(env, guard);
    for (const auto& root : roots) walker.root(root);
    return walker.run();
}

std::vector<fs::path> worktree_config_files(const fs::path& common, const fs::path& git_dir) {
    std::vector<fs::path> out{common / "config.worktree", git_dir / "config.worktree"};
    if (auto entries = util::read_dir_entries(common / "worktrees"))
        for (const auto& entry : *entries) out.push_back(common / "worktrees" / entry.name / "config.worktree");
    return out;
}

std::vector<fs::path> scope_config_files(const fs::path& root, const fs::path& git_dir, const platform::EnvMap& env) {
    const auto named = env.find("GIT_COMMON_DIR");
    const fs::path common = named != env.end() && !named->second.empty()
                                ? root / named->second
                                : git::read_commondir(git_dir).value_or(git_dir);
    auto out = worktree_config_files(common, git_dir);
    out.insert(out.begin(), common / "config");
    return out;
}

std::optional<fs::path> named_git_dir(const fs::path& root, const platform::EnvMap& env) {
    const auto named = env.find("GIT_DIR");
    if (named == env.end() || named->second.empty()) return std::nullopt;
    const fs::path dir(named->second);
    return dir.is_absolute() ? dir : root / dir;
}

std::vector<fs::path> person_config_files(const platform::EnvMap& env) {
    std::vector<fs::path> out;
    auto named = [&](const char* name) -> std::optional<std::string> {
        const auto it = env.find(name);
        return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    if (!truthy(env, "GIT_CONFIG_NOSYSTEM"))
        if (auto system = named("GIT_CONFIG_SYSTEM"); system && !system->empty()) out.emplace_back(*system);
    if (auto global = named("GIT_CONFIG_GLOBAL")) {
        if (!global->empty()) out.emplace_back(*global);
        return out;
    }
    const auto home = named("HOME");
    if (auto xdg = named("XDG_CONFIG_HOME"); xdg && !xdg->empty()) out.push_back(fs::path(*xdg) / "git/config");
    else if (home && !home->empty()) out.push_back(fs::path(*home) / ".config/git/config");
    if (home && !home->empty()) out.push_back(fs::path(*home) / ".gitconfig");
    return out;
}

fs::path opened_path(const fs::path& path) {
    if (std::none_of(path.begin(), path.end(), [](const fs::path& part) { return part == ".."; }))
        return path.lexically_normal();
    std::error_code ec;
    auto real = fs::weakly_canonical(path, ec);
    return ec ? path.lexically_normal() : real;
}

}  // namespace orvik::trust

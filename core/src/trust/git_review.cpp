// Reviewing the configuration git reports for a repository and its submodules for keys that name programs.
#include "trust/git_review.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include <fmt/format.h>

#include "platform/process.hpp"
#include "util/ascii.hpp"
#include "util/owned_dir.hpp"
#include "util/read_file.hpp"
#include "util/syscalls.hpp"

namespace fs = std::filesystem;

namespace orvik::trust {
namespace {

constexpr std::uint64_t kConfigLimit = 1 << 20;  // `.git` and `commondir` files: one path each

std::string lower(std::string_view text) { return util::ascii_lower(text); }

bool is_dir(const fs::path& path) {
    struct stat st {};
    return util::sys::fstatat(AT_FDCWD, path.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const fs::path& path) {
    struct stat st {};
    return util::sys::fstatat(AT_FDCWD, path.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> read_small(const fs::path& path) {
    auto read = util::read_regular_file(path, kConfigLimit);
    if (!read || !*read) return std::nullopt;
    return std::move(**read);
}

std::string trim(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    return std::string(text);
}

// A child's first line of stderr, for a one-line reason.
std::string first_line(std::string_view text) {
    std::string line = trim(text.substr(0, text.find('\n')));
    return line.empty() ? std::string("no message") : line;
}

// "gitdir: <path>" of a `.git` file or a `commondir` file, relative to `base`.
std::optional<fs::path> pointed_dir(const fs::path& file, const fs::path& base, bool gitdir_prefix) {
    auto text = read_small(file);
    if (!text) return std::nullopt;
    std::string line = trim(*text);
    if (gitdir_prefix) {
        if (!line.starts_with("gitdir:")) return std::nullopt;
        line = trim(std::string_view(line).substr(7));
    }
    if (line.empty()) return std::nullopt;
    fs::path path(line);
    return (path.is_absolute() ? path : base / path).lexically_normal();
}

// One entry of the configuration git reports.
struct Entry {
    std::string section;     // lower-cased
    std::string subsection;  // as written
    std::string name;        // lower-cased
    std::string value;
    bool has_value = false;
};

bool is_false(std::string_view value) {
    const std::string v = lower(value);
    return v == "false" || v == "no" || v == "off" || v == "0";
}

// What a guarded git gets for the key instead.
std::string neutral_value(const Entry& e) {
    if (e.section == "core" && e.name == "fsmonitor") return "false";
    if (e.section == "core" && e.name == "pager") return "cat";
    if (e.section == "core" && e.name == "hookspath") return "/dev/null";
    if (e.section == "pager") return "false";
    if (e.section == "protocol") return "never";
    if (e.section == "remote" && e.name == "uploadpack") return "git-upload-pack";
    if (e.section == "remote" && e.name == "receivepack") return "git-receive-pack";
    if (e.section == "submodule") return "none";
    return "";
}

std::string key_of(const Entry& e) {
    return e.subsection.empty() ? fmt::format("{}.{}", e.section, e.name)
                                : fmt::format("{}.{}.{}", e.section, e.subsection, e.name);
}

// What `git config --list --show-origin --show-scope -z` printed: per entry the
// scope, the origin ("file:<path>", "blob:...", "command line:") and "key\nvalue"
// (the key alone for a bare key). Nullopt when the text is not of that form.
struct ReportedEntry {
    std::string scope;
    std::string origin;
    Entry entry;
};

std::optional<std::vector<ReportedEntry>> parse_reported(std::string_view text) {
    std::vector<ReportedEntry> out;
    std::vector<std::string_view> fields;
    while (!text.empty()) {
        const auto end = text.find('\0');
        if (end == std::string_view::npos) return std::nullopt;
        fields.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    if (fields.size() % 3 != 0) return std::nullopt;
    for (std::size_t i = 0; i < fields.size(); i += 3) {
        ReportedEntry reported{std::string(fields[i]), std::string(fields[i + 1]), {}};
        std::string_view key = fields[i + 2];
        if (const auto nl = key.find('\n'); nl != std::string_view::npos) {
            reported.entry.value = std::string(key.substr(nl + 1));
            reported.entry.has_value = true;
            key = key.substr(0, nl);
        }
        const auto first = key.find('.');
        const auto last = key.rfind('.');
        if (first == std::string_view::npos || first == 0 || last + 1 == key.size()) return std::nullopt;
        reported.entry.section = lower(key.substr(0, first));
        reported.entry.name = lower(key.substr(last + 1));
        if (last > first) reported.entry.subsection = std::string(key.substr(first + 1, last - first - 1));
        out.push_back(std::move(reported));
    }
    return out;
}

// The user's own files (and the machine's) are not the repository's: everything
// else git reports (local, worktree, and whatever those include) is repository input.
bool is_repository_scope(std::string_view scope) { return scope != "global" && scope != "system"; }

constexpr std::chrono::seconds kGitTimeout{10};

class Reviewer {
public:
    // The configuration git reports for `args` (run in `cwd` with `env`). What
    // cannot be run, read or parsed counts as naming programs.
    void review_reported(const std::expected<platform::CapturedOutput, platform::ProcessError>& ran,
                         const fs::path& cwd, const std::string& what) {
        if (!ran) return fail(fmt::format("{}: {}", what, ran.error().message));
        if (ran->timed_out || ran->exit_code != 0)
            return fail(fmt::format("{}: git config failed: {}", what, first_line(ran->stderr_data)));
        auto entries = parse_reported(ran->stdout_data);
        if (!entries) return fail(fmt::format("{}: unreadable git config output", what));
        for (const auto& reported : *entries) {
            const Entry& e = reported.entry;
            // Wherever it is set, a partial clone fetches the objects it lacks when git reads them.
            if ((e.section == "extensions" && e.name == "partialclone" && e.has_value && !e.value.empty()) ||
                (e.section == "remote" && e.name == "promisor" && (!e.has_value || !is_false(e.value))))
                review_.partial_clone = true;
            if (!is_repository_scope(reported.scope)) continue;
            std::optional<fs::path> file;
            if (reported.origin.starts_with("file:")) {
                fs::path path(reported.origin.substr(5));
                file = (path.is_absolute() ? path : cwd / path).lexically_normal();
                add_file(*file);
            }
            if (!is_program_key(e.section, e.subsection, e.name)) continue;
            if (e.section == "core" && e.name == "fsmonitor" && e.has_value && is_false(e.value)) continue;
            add(e, file.value_or(fs::path(reported.origin)));
        }
    }

    // The review could not settle what git will use.
    void fail(std::string reason) {
        review_.guard_complete = false;
        // Unsettled, it may be one.
        review_.partial_clone = true;
        review_.unreviewed.push_back(std::move(reason));
    }

    void add_file(const fs::path& file) {
        if (seen_.insert(file).second) review_.files.push_back(file);
    }

    void hooks(const fs::path& dir) {
        auto entries = util::read_dir_entries(dir);
        if (!entries) return;
        for (const auto& entry : *entries) {
            const fs::path path = dir / entry.name;
            if (path.extension() == ".sample" || !is_file(path) || util::sys::faccessat(AT_FDCWD, path.c_str(), X_OK, 0) != 0) continue;
            review_.hooks.push_back(path);
        }
    }

    GitConfigReview finish() {
        std::sort(review_.hooks.begin(), review_.hooks.end());
        review_.hooks.erase(std::unique(review_.hooks.begin(), review_.hooks.end()), review_.hooks.end());
        if (!review_.keys.empty() || !review_.hooks.empty()) {
            review_.guard_args.push_back("--no-optional-locks");
            for (const auto& [key, value] : neutral_) {
                review_.guard_args.push_back("-c");
                review_.guard_args.push_back(fmt::format("{}={}", key, value));
            }
            if (!review_.hooks.empty() && !neutral_.contains("core.hookspath")) {
                review_.guard_args.push_back("-c");
                review_.guard_args.push_back("core.hooksPath=/dev/null");
            }
        }
        return std::move(review_);
    }

private:
    void add(const Entry& e, const fs::path& file) {
        const std::string key = key_of(e);
        // `git -c a=b` splits at the first "=": such a subsection cannot be overridden.
        if (e.subsection.find('=') != std::string::npos) review_.guard_complete = false;
        if (neutral_.emplace(key, neutral_value(e)).second) review_.keys.push_back(GitProgramKey{key, file});
    }

    GitConfigReview review_;
    std::set<fs::path> seen_;
    std::map<std::string, std::string> neutral_;
};

// The repository entry nearest to `start`, walking up: a `.git` of any kind, or a
// folder that looks like a bare repository. What git should find first.
std::optional<fs::path> nearest_git_entry(const fs::path& start) {
    std::error_code ec;
    fs::path dir = fs::weakly_canonical(start, ec);
    if (ec) dir = start;
    for (;;) {
        struct stat st {};
        if (util::sys::fstatat(AT_FDCWD, (dir / ".git").c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return dir / ".git";
        if (is_file(dir / "HEAD") && is_dir(dir / "objects") && is_dir(dir / "refs")) return dir;
        fs::path parent = dir.parent_path();
        if (parent == dir || parent.empty()) return std::nullopt;
        dir = std::move(parent);
    }
}

// The git folder an entry names: itself, or the target of a `.git` file.
std::optional<fs::path> entry_git_dir(const fs::path& entry) {
    if (is_dir(entry)) return entry;
    if (is_file(entry)) return pointed_dir(entry, entry.parent_path(), true);
    return std::nullopt;
}

bool same_dir(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

// Submodule git folders kept in `<common>/modules` (nested ones in their own `modules`).
void module_git_dirs(const fs::path& dir, int depth, std::vector<fs::path>& out) {
    if (depth > 8) return;
    auto entries = util::read_dir_entries(dir);
    if (!entries) return;
    for (const auto& entry : *entries) {
        const fs::path path = dir / entry.name;
        if (!is_dir(path)) continue;
        if (is_file(path / "HEAD")) {
            out.push_back(path);
            module_git_dirs(path / "modules", depth + 1, out);
        } else {
            module_git_dirs(path, depth + 1, out);  // a submodule name with slashes
        }
    }
}

// `submodule.<name>.path` values of a work tree's `.gitmodules`, read the way git reads it.
std::vector<fs::path> gitmodules_paths(const fs::path& top, const platform::EnvMap& env) {
    std::vector<fs::path> out;
    if (!is_file(top / ".gitmodules")) return out;
    auto ran = platform::run_and_capture({"git", "config", "--file", ".gitmodules", "--list", "-z"},
                                         {.cwd = top, .env = env, .timeout = kGitTimeout});
    if (!ran || ran->exit_code != 0) return out;
    std::string_view text = ran->stdout_data;
    while (!text.empty()) {
        const auto end = text.find('\0');
        std::string_view item = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        const auto nl = item.find('\n');
        if (nl == std::string_view::npos) continue;
        const std::string key = lower(item.substr(0, nl));
        if (key.starts_with("submodule.") && key.ends_with(".path")) out.push_back(top / item.substr(nl + 1));
    }
    return out;
}

std::vector<std::string> config_list_args(std::optional<fs::path> git_dir) {
    std::vector<std::string> args{"git"};
    if (git_dir) args.push_back("--git-dir=" + git_dir->string());
    for (const char* arg : {"config", "--list", "--show-origin", "--show-scope", "-z"}) args.emplace_back(arg);
    return args;
}

}  // namespace

bool is_program_key(std::string_view section, std::string_view subsection, std::string_view name) {
    auto in = [](std::string_view value, std::initializer_list<std::string_view> names) {
        return std::find(names.begin(), names.end(), value) != names.end();
    };
    if (section == "pager" || section == "alias") return subsection.empty();
    if (subsection.empty()) {
        if (section == "core")
            return in(name, {"fsmonitor", "pager", "editor", "sshcommand", "askpass", "hookspath", "gitproxy",
                             "alternaterefscommand"});
        return (section == "sequence" && name == "editor") || (section == "diff" && name == "external") ||
               (section == "gpg" && name == "program") || (section == "credential" && name == "helper") ||
               (section == "interactive" && name == "difffilter") || (section == "web" && name == "browser") ||
               (section == "protocol" && name == "allow") ||
               (section == "uploadpack" && name == "packobjectshook");
    }
    if (section == "diff") return in(name, {"textconv", "command"});
    if (section == "filter") return in(name, {"clean", "smudge", "process"});
    if (section == "merge") return name == "driver";
    if (section == "gpg") return name == "program";
    if (section == "credential") return name == "helper";
    if (in(section, {"difftool", "mergetool", "browser", "man"})) return in(name, {"cmd", "path"});
    if (section == "protocol") return name == "allow";
    if (section == "remote") return in(name, {"uploadpack", "receivepack"});
    if (section == "submodule") return name == "update";
    return false;
}

bool may_be_git_repository(const fs::path& start) { return nearest_git_entry(start).has_value(); }

GitConfigReview review_git_config(const fs::path& root, const platform::EnvMap& env) {
    Reviewer reviewer;
    const auto nearest = nearest_git_entry(root);
    if (!nearest) return reviewer.finish();
    // git's own answer to where the repository is, and the configuration it will use there.
    const platform::CaptureOptions options{.cwd = root, .env = env, .timeout = kGitTimeout};
    auto where = platform::PendingCapture::start({"git", "rev-parse", "--absolute-git-dir"}, options);
    auto listed = platform::run_and_capture(config_list_args(std::nullopt), options);
    std::optional<fs::path> git_dir;
    std::string why = "git did not start";
    if (where) {
        auto ran = where->finish();
        if (ran && ran->exit_code == 0 && !ran->timed_out) git_dir = fs::path(trim(ran->stdout_data));
        else if (ran) why = first_line(ran->stderr_data);
        else why = ran.error().message;
    }
    // An invalid `.git` makes git pass over it to a repository further up, whose
    // configuration nothing here has shown for this project.
    const auto expected = entry_git_dir(*nearest);
    if (!git_dir || !expected || !same_dir(*git_dir, *expected)) {
        reviewer.fail(git_dir ? fmt::format("git passes over {}", nearest->string())
                              : fmt::format("git rev-parse failed: {}", why));
        reviewer.add_file(*nearest / "HEAD");
        reviewer.add_file(*nearest / "config");
        return reviewer.finish();
    }
    reviewer.review_reported(listed, root, "the repository's git configuration");

    fs::path common = *git_dir;
    if (auto pointed = pointed_dir(*git_dir / "commondir", *git_dir, false)) common = *pointed;
    for (const fs::path& file : {common / "config", common / "config.worktree", *git_dir / "config.worktree"})
        reviewer.add_file(file.lexically_normal());
    reviewer.hooks(common / "hooks");

    // Submodules run their own configuration when git status looks into them.
    std::vector<fs::path> modules;
    module_git_dirs(common / "modules", 0, modules);
    if (nearest->filename() == ".git") {
        for (const auto& path : gitmodules_paths(nearest->parent_path(), env))
            if (auto dir = entry_git_dir(path / ".git")) modules.push_back(*dir);
    }
    std::set<fs::path> reviewed;
    for (const auto& module : modules) {
        std::error_code ec;
        const fs::path canonical = fs::weakly_canonical(module, ec);
        if (!reviewed.insert(ec ? module : canonical).second) continue;
        reviewer.review_reported(platform::run_and_capture(config_list_args(module), options), root,
                                 fmt::format("the git configuration of submodule {}", module.string()));
        reviewer.add_file(module / "config");
        reviewer.hooks(module / "hooks");
    }
    return reviewer.finish();
}

std::optional<TrustSubject> GitConfigReview::subject() const {
    if (keys.empty() && hooks.empty() && unreviewed.empty()) return std::nullopt;
    std::string what;
    for (const auto& key : keys) what += (what.empty() ? "" : ", ") + key.key;
    for (const auto& hook : hooks) what += fmt::format("{}hook {}", what.empty() ? "" : ", ", hook.filename().string());
    for (const auto& reason : unreviewed)
        what += fmt::format("{}not reviewable ({})", what.empty() ? "" : ", ", reason);
    TrustSubject subject{fmt::format("git configuration that runs programs: {}", what), files};
    subject.files.insert(subject.files.end(), hooks.begin(), hooks.end());
    return subject;
}

}  // namespace orvik::trust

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

#include "git/attributes.hpp"
#include "git/guard.hpp"
#include "git/index.hpp"
#include "git/layout.hpp"
#include "git/repository.hpp"
#include "platform/process.hpp"
#include "trust/program_files.hpp"
#include "trust/program_pin.hpp"
#include "util/ascii.hpp"
#include "util/owned_dir.hpp"
#include "util/read_file.hpp"
#include "util/real_path.hpp"
#include "util/syscalls.hpp"

namespace fs = std::filesystem;

namespace orvik::trust {
namespace {

constexpr std::uint64_t kAttributesLimit = 16 << 20;

std::string lower(std::string_view text) { return util::ascii_lower(text); }

bool is_dir(const fs::path& path) {
    struct stat st {};
    return util::sys::fstatat(AT_FDCWD, path.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const fs::path& path) {
    struct stat st {};
    return util::sys::fstatat(AT_FDCWD, path.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode);
}

std::string trim(std::string_view text) { return std::string(util::trim_ascii_space(text)); }

// A child's first line of stderr, for a one-line reason.
std::string first_line(std::string_view text) {
    std::string line = trim(text.substr(0, text.find('\n')));
    return line.empty() ? std::string("no message") : line;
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
    // The identity filter and text conversion keep git's output as it would be without them.
    if (e.section == "filter" && (e.name == "clean" || e.name == "smudge")) return "cat";
    if (e.section == "diff" && e.name == "textconv") return "cat";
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

// The user's own files (and the machine's) are not the repository's, nor the
// overrides the review's own git runs with: everything else git reports
// (local, worktree, and whatever those include) is repository input.
bool is_repository_scope(std::string_view scope) {
    return scope != "global" && scope != "system" && scope != "command";
}

constexpr std::chrono::seconds kGitTimeout{10};

// The review's own git runs: before the answer is known the project counts as untrusted.
const git::GitGuard& review_guard() {
    static const git::GitGuard kGuard;
    return kGuard;
}

std::expected<platform::CapturedOutput, platform::ProcessError> run_reviewing_git(std::vector<std::string> args,
                                                                                 const platform::CaptureOptions& options) {
    return git::run_git(&review_guard(), args, options);
}

class Reviewer {
public:
    // The configuration git reports for `args` (run in `cwd` with `env`). What
    // cannot be run, read or parsed counts as naming programs.
    void review_reported(const std::expected<platform::CapturedOutput, platform::ProcessError>& ran,
                         const fs::path& cwd, const std::string& what, bool main_repository) {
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
            if (main_repository && e.section == "core" && e.subsection.empty() && e.has_value) {
                if (e.name == "worktree") worktree_ = e.value;
                if (e.name == "attributesfile") attributes_file_ = e.value;
                if (e.name == "hookspath") hooks_path_ = e.value;
            }
            if (!is_program_key(e.section, e.subsection, e.name)) continue;
            if (e.section == "core" && e.name == "fsmonitor" && e.has_value && is_false(e.value)) continue;
            add(e, file.value_or(fs::path(reported.origin)));
            if (main_repository && e.has_value && !(e.section == "core" && e.name == "hookspath"))
                program_values_.emplace_back(key_of(e), e.value);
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

    // The drivers an attributes file names; one git reads but orvik cannot leaves them unknown.
    void attributes(const fs::path& file, bool follow_links) {
        watch(file);
        struct stat st {};
        if (util::sys::fstatat(AT_FDCWD, file.c_str(), &st, follow_links ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) fail(fmt::format("attributes file {} cannot be read", file.string()));
            return;
        }
        // git does not follow a link for an attributes file in the work tree.
        if (S_ISLNK(st.st_mode)) return;
        auto read = util::read_regular_file(file, kAttributesLimit);
        if (!read || !*read) return fail(fmt::format("attributes file {} cannot be read", file.string()));
        for (auto& name : git::attribute_drivers(**read)) review_.guard.add_driver(name);
    }

    const std::optional<std::string>& worktree() const { return worktree_; }
    const std::optional<std::string>& attributes_file() const { return attributes_file_; }
    const std::optional<std::string>& hooks_path() const { return hooks_path_; }
    // The command lines the repository's program keys hold, by key.
    const std::vector<std::pair<std::string, std::string>>& program_values() const { return program_values_; }
    void not_pinned(const std::string& key, const std::string& value) {
        const std::pair<std::string, std::string> setting{key, value};
        if (std::find(review_.not_pinned.begin(), review_.not_pinned.end(), setting) == review_.not_pinned.end())
            review_.not_pinned.push_back(setting);
    }
    void reads_outside(std::string reason) { review_.outside.push_back(std::move(reason)); }
    void repository(ReviewedRepository repository) { review_.repository = std::move(repository); }
    void watch(const fs::path& path) { review_.watched.push_back(path.lexically_normal()); }
    void program_file(const fs::path& file) { review_.program_files.push_back(file); }

    GitConfigReview finish() {
        std::sort(review_.hooks.begin(), review_.hooks.end());
        review_.hooks.erase(std::unique(review_.hooks.begin(), review_.hooks.end()), review_.hooks.end());
        if (!review_.guard.fits_command_line()) review_.guard_complete = false;
        return std::move(review_);
    }

private:
    void add(const Entry& e, const fs::path& file) {
        const std::string key = key_of(e);
        if (neutral_.emplace(key, neutral_value(e)).second) {
            review_.keys.push_back(GitProgramKey{key, file});
            review_.guard.add(key, neutral_[key]);
        }
    }

    GitConfigReview review_;
    std::set<fs::path> seen_;
    std::map<std::string, std::string> neutral_;
    std::optional<std::string> worktree_, attributes_file_, hooks_path_;
    std::vector<std::pair<std::string, std::string>> program_values_;
};

// The repository entry nearest to `start`, walking up: a `.git` of any kind, or a
// folder that looks like a bare repository. What git should find first.
std::optional<fs::path> nearest_git_entry(const fs::path& start) {
    std::error_code ec;
    fs::path dir = fs::weakly_canonical(start, ec);
    if (ec) dir = start;
    auto top = git::find_repository_top(dir, {.bare_counts = true});
    if (!top) return std::nullopt;
    struct stat st {};
    if (util::sys::fstatat(AT_FDCWD, (*top / ".git").c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return *top / ".git";
    return top;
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
    auto ran = run_reviewing_git({"config", "--file", ".gitmodules", "--list", "-z"},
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
    std::vector<std::string> args;
    if (git_dir) args.push_back("--git-dir=" + git_dir->string());
    for (const char* arg : {"config", "--list", "--show-origin", "--show-scope", "-z"}) args.emplace_back(arg);
    return args;
}

// Where git reads from past the folder that holds the repository: what makes
// an untrusted project's git commands ask.
class OutsideCheck {
public:
    explicit OutsideCheck(const fs::path& base) { base_ = real(base).value_or(base.string()); }

    std::optional<std::string> real(const fs::path& path) { return paths_.resolve(path.lexically_normal().string()); }
    bool inside(const fs::path& path) {
        auto r = real(path);
        return r && util::is_within(*r, base_);
    }

private:
    util::RealPaths paths_;
    std::string base_;
};

// Object stores an alternates file names (relative to the objects folder
// holding it), and theirs in turn, as deep as git follows them.
void review_alternates(Reviewer& reviewer, OutsideCheck& check, const fs::path& objects, int depth = 0) {
    if (depth > 5) return;
    reviewer.watch(objects / "info" / "http-alternates");
    reviewer.watch(objects / "info" / "alternates");
    if (auto http = util::read_regular_file(objects / "info" / "http-alternates", 64 * 1024); http && *http &&
        !util::trim_ascii_space(**http).empty())
        reviewer.reads_outside(fmt::format("objects/info/http-alternates in {} names object stores elsewhere",
                                           objects.parent_path().string()));
    auto read = util::read_regular_file(objects / "info" / "alternates", 1 << 20);
    if (!read || !*read) return;
    std::string_view text = **read;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string line = trim(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line.front() == '#') continue;
        const fs::path named(line.front() == '"' ? line.substr(1, line.size() - 2) : line);
        const fs::path store = (named.is_absolute() ? named : objects / named).lexically_normal();
        if (!check.inside(store)) {
            reviewer.reads_outside(fmt::format("objects/info/alternates leads to {}", store.string()));
            continue;
        }
        review_alternates(reviewer, check, store, depth + 1);
    }
}

void review_outside(Reviewer& reviewer, const fs::path& root, const fs::path& nearest, const fs::path& git_dir,
                    const platform::EnvMap& env) {
    const bool dot_git = nearest.filename() == ".git";
    OutsideCheck check(dot_git ? nearest.parent_path() : root);
    for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR"}) {
        auto it = env.find(name);
        if (it == env.end() || it->second.empty()) continue;
        const fs::path value(it->second);
        if (!check.inside(value.is_absolute() ? value : root / value))
            reviewer.reads_outside(fmt::format("{} leads to {}", name, it->second));
    }
    if (auto it = env.find("GIT_ALTERNATE_OBJECT_DIRECTORIES"); it != env.end() && !it->second.empty())
        reviewer.reads_outside(fmt::format("GIT_ALTERNATE_OBJECT_DIRECTORIES names {}", it->second));
    if (const auto& worktree = reviewer.worktree()) {
        const fs::path value(*worktree);
        if (!check.inside(value.is_absolute() ? value : git_dir / value))
            reviewer.reads_outside(fmt::format("core.worktree leads to {}", *worktree));
    }
    const fs::path common = git::read_commondir(git_dir).value_or(git_dir);
    review_alternates(reviewer, check, common / "objects");
    if (!dot_git) {
        if (common != git_dir && !check.inside(common))
            reviewer.reads_outside(fmt::format("commondir leads to {}", common.string()));
        return;
    }
    // A linked worktree's and a submodule's folders lie elsewhere by git's own layout.
    const auto layout = git::checkout_layout(nearest.parent_path());
    if (!layout || layout->is_own()) return;
    if (layout->git_dir && !check.inside(*layout->git_dir))
        reviewer.reads_outside(fmt::format("{} leads to {}", is_file(nearest) ? ".git file" : ".git",
                                           layout->git_dir->string()));
    if (layout->common_dir && !check.inside(*layout->common_dir))
        reviewer.reads_outside(fmt::format("commondir leads to {}", layout->common_dir->string()));
}

// Whether each gitlink of the index whose checkout git could enter (one with a
// `.git`) stands for a submodule the review read; false when the index cannot be read.
bool every_gitlink_reviewed(const ReviewedRepository& repository, const fs::path& index) {
    const auto gitlinks = git::index_gitlinks(index);
    if (!gitlinks) return false;
    for (const auto& path : *gitlinks) {
        const auto layout = git::checkout_layout(repository.work_tree / path);
        if (!layout) continue;
        std::error_code ec;
        const auto dir = layout->git_dir ? fs::canonical(*layout->git_dir, ec) : fs::path();
        if (!layout->git_dir || ec ||
            std::find(repository.submodules.begin(), repository.submodules.end(), dir) == repository.submodules.end())
            return false;
    }
    return true;
}

// The attributes files git reads for the repository: each `.gitattributes`
// git tracks or would add, the repository's `info/attributes` and a
// `core.attributesFile` the repository sets.
void review_attributes(Reviewer& reviewer, const fs::path& root, const fs::path& common,
                       const std::optional<fs::path>& work_tree,
                       const std::expected<platform::CapturedOutput, platform::ProcessError>& listed,
                       const platform::EnvMap& env) {
    reviewer.attributes(common / "info" / "attributes", true);
    if (const auto& file = reviewer.attributes_file()) {
        fs::path path(*file);
        if (file->starts_with("~/"))
            if (auto home = env.find("HOME"); home != env.end()) path = fs::path(home->second) / file->substr(2);
        reviewer.attributes(path.is_absolute() ? path : root / path, true);
    }
    if (!work_tree) return;  // a bare repository has no work tree
    if (!listed || listed->timed_out || listed->exit_code != 0)
        return reviewer.fail("the work tree's attributes files could not be listed");
    std::string_view names = listed->stdout_data;
    std::set<std::string> done;
    while (!names.empty()) {
        const auto end = names.find('\0');
        const std::string name(names.substr(0, end));
        names.remove_prefix(end == std::string_view::npos ? names.size() : end + 1);
        if (fs::path(name).filename() == ".gitattributes" && done.insert(name).second)
            reviewer.attributes(*work_tree / name, false);
    }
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
    if (!nearest && !env.contains("GIT_DIR")) return reviewer.finish();
    // Inside the sandbox such a `.git` leads nowhere, and git walks on to whatever lies above
    // it: told from the files alone, before any git starts.
    if (nearest && nearest->filename() == ".git")
        if (auto layout = git::checkout_layout(nearest->parent_path()); layout && layout->hidden) {
            reviewer.fail(fmt::format("{} leads into a place the sandbox hides", nearest->string()));
            return reviewer.finish();
        }
    // git's own answer to where the repository and its work tree are, the attributes files
    // it reads there and the configuration it will use: three processes, all started before
    // any is waited for (the other two do not need rev-parse's answer; it only says whether
    // what they read is kept).
    const platform::CaptureOptions options{.cwd = root, .env = env, .timeout = kGitTimeout};
    auto start = [&](std::vector<std::string> args) { return git::start_git(&review_guard(), args, options); };
    auto where = start({"rev-parse", "--absolute-git-dir", "--show-toplevel"});
    auto attributes = start({"ls-files", "-z", "--full-name", "--cached", "--others", "--exclude-standard", "--",
                             ":(top).gitattributes", ":(top)*/.gitattributes"});
    auto config = start(config_list_args(std::nullopt));
    auto finish = [](auto& started) -> std::expected<platform::CapturedOutput, platform::ProcessError> {
        if (!started) return std::unexpected(started.error());
        return started->finish();
    };
    auto where_ran = finish(where);
    auto attributes_ran = finish(attributes);
    const auto listed = finish(config);
    // The git folder comes first; a bare repository then fails at the work tree, printing no second line.
    std::optional<fs::path> git_dir;
    std::optional<fs::path> work_tree_top;
    std::string why = "git did not start";
    if (where_ran && !where_ran->timed_out) {
        std::string_view out = where_ran->stdout_data;
        const auto first_end = out.find('\n');
        if (first_end != std::string_view::npos && first_end > 0) {
            git_dir = fs::path(std::string(out.substr(0, first_end)));
            out.remove_prefix(first_end + 1);
            if (where_ran->exit_code == 0 && !out.empty()) work_tree_top = fs::path(trim(out));
        } else {
            why = first_line(where_ran->stderr_data);
        }
    } else if (where_ran) {
        why = first_line(where_ran->stderr_data);
    } else {
        why = where_ran.error().message;
    }
    if (!nearest) {
        // GIT_DIR from the environment: git goes where it says.
        reviewer.review_reported(listed, root, "the repository's git configuration", true);
        if (git_dir) review_outside(reviewer, root, root, *git_dir, env);
        else reviewer.fail(fmt::format("git rev-parse failed: {}", why));
        return reviewer.finish();
    }
    // An invalid `.git` makes git pass over it to a repository further up, whose
    // configuration nothing here has shown for this project.
    const auto expected = git::entry_git_dir(*nearest);
    if (!git_dir || !expected || !same_dir(*git_dir, *expected)) {
        reviewer.fail(git_dir ? fmt::format("git passes over {}", nearest->string())
                              : fmt::format("git rev-parse failed: {}", why));
        reviewer.add_file(*nearest / "HEAD");
        reviewer.add_file(*nearest / "config");
        return reviewer.finish();
    }
    reviewer.review_reported(listed, root, "the repository's git configuration", true);
    review_outside(reviewer, root, *nearest, *git_dir, env);
    for (const fs::path& path : {*nearest, *git_dir / "commondir", *git_dir / "index", nearest->parent_path() / ".gitmodules"})
        reviewer.watch(path);

    const fs::path common = git::read_commondir(*git_dir).value_or(*git_dir);
    for (const fs::path& file : {common / "config", common / "config.worktree", *git_dir / "config.worktree"})
        reviewer.add_file(file.lexically_normal());
    review_attributes(reviewer, root, common, work_tree_top, attributes_ran, env);
    reviewer.hooks(common / "hooks");
    // Programs the repository's settings name inside the project: covered by a recorded trust.
    const fs::path work_tree = nearest->filename() == ".git" ? nearest->parent_path() : root;
    if (const auto& hooks_path = reviewer.hooks_path()) {
        const fs::path dir(*hooks_path);
        const fs::path hooks = (dir.is_absolute() ? dir : work_tree / dir).lexically_normal();
        reviewer.hooks(hooks);
        // Inside the project the hooks folder is covered as a plugin's is: a hook that
        // sources a file beside it, or a file a pull makes a hook, asks again.
        if (OutsideCheck(root).inside(hooks) && is_dir(hooks))
            for (auto& file : component_files(hooks, root)) reviewer.program_file(file);
    }
    // The files inside the project that the repository's program settings name
    // (`core.fsmonitor`, `diff.external`, a filter's command, ...), as their words name them.
    const std::vector<fs::path> bases{work_tree};
    for (const auto& [key, value] : reviewer.program_values()) {
        // The whole value too: a program path holding a space.
        for (auto& file : named_program_files(root, bases, value, {})) reviewer.program_file(file);
        // git hands a value with any shell character to `sh -c`.
        const std::vector<std::string> args{"-c", value};
        auto pinned = pin_program(root, bases, "sh", args);
        for (auto& file : pinned.files) reviewer.program_file(file);
        if (!pinned.pinned) reviewer.not_pinned(key, pinned.text);
    }

    // Submodules run their own configuration when git status looks into them.
    std::vector<fs::path> modules;
    module_git_dirs(common / "modules", 0, modules);
    if (nearest->filename() == ".git") {
        for (const auto& path : gitmodules_paths(nearest->parent_path(), env))
            if (auto dir = git::entry_git_dir(path / ".git")) modules.push_back(*dir);
    }
    std::set<fs::path> reviewed;
    std::vector<std::pair<fs::path, decltype(start({}))>> module_configs;
    for (const auto& module : modules) {
        std::error_code ec;
        const fs::path canonical = fs::canonical(module, ec);
        if (ec || !reviewed.insert(canonical).second) continue;
        module_configs.emplace_back(module, start(config_list_args(module)));
    }
    for (auto& [module, started] : module_configs) {
        reviewer.review_reported(finish(started), root,
                                 fmt::format("the git configuration of submodule {}", module.string()), false);
        reviewer.add_file(module / "config");
        reviewer.hooks(module / "hooks");
    }
    std::error_code ec, common_ec;
    const auto real_git_dir = fs::canonical(*git_dir, ec);
    const auto real_common = fs::canonical(common, common_ec);
    if (!ec && !common_ec) {
        ReviewedRepository repository{real_git_dir, real_common, {}, {reviewed.begin(), reviewed.end()}, true};
        if (work_tree_top) repository.work_tree = fs::canonical(*work_tree_top, ec);
        if (!ec) {
            if (!repository.work_tree.empty())
                repository.all_submodules_reviewed = every_gitlink_reviewed(repository, *git_dir / "index");
            reviewer.repository(std::move(repository));
        }
    }
    return reviewer.finish();
}

std::optional<TrustSubject> GitConfigReview::subject() const {
    if (keys.empty() && hooks.empty() && unreviewed.empty() && outside.empty()) return std::nullopt;
    std::string what;
    for (const auto& key : keys) {
        what += (what.empty() ? "" : ", ") + key.key;
        if (std::any_of(not_pinned.begin(), not_pinned.end(), [&](const auto& s) { return s.first == key.key; }))
            what += " (not pinned)";
    }
    for (const auto& hook : hooks) what += fmt::format("{}hook {}", what.empty() ? "" : ", ", hook.filename().string());
    for (const auto& reason : unreviewed)
        what += fmt::format("{}not reviewable ({})", what.empty() ? "" : ", ", reason);
    for (const auto& reason : outside)
        what += fmt::format("{}git reads outside the project ({})", what.empty() ? "" : ", ", reason);
    TrustSubject subject{fmt::format("git configuration that runs programs: {}", what), files};
    for (const auto& [key, value] : not_pinned) subject.unpinned_texts.push_back("git " + key + '\0' + value);
    subject.files.insert(subject.files.end(), hooks.begin(), hooks.end());
    subject.files.insert(subject.files.end(), program_files.begin(), program_files.end());
    return subject;
}

}  // namespace orvik::trust

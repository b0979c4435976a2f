// Reviewing the configuration git reads for a repository and its submodules, every include followed.
// Longer than most files: the review is one pass over git's own answers, and its
// steps share what they found (the files read, the keys judged, the drivers defined).
#include "trust/git_review.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <variant>

#include <fmt/format.h>

#include "git/guard.hpp"
#include "git_index/index.hpp"
#include "git/layout.hpp"
#include "git/repository.hpp"
#include "platform/process.hpp"
#include "trust/env_pin.hpp"
#include "trust/git_approved.hpp"
#include "trust/git_config_listing.hpp"
#include "trust/git_include_walk.hpp"
#include "trust/git_key_table.hpp"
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

// git stops at this depth of includes (and fails), so nothing deeper is read.
constexpr int kIncludeDepth = 10;
// Each driver's overrides go on every git command line: past this many, git asks instead.
constexpr std::size_t kDriverLimit = 256;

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

bool is_false(std::string_view value) {
    const std::string v = lower(value);
    return v == "false" || v == "no" || v == "off" || v == "0";
}

// The user's own files (and the machine's) are not the repository's, nor the
// overrides the review's own git runs with: everything else git reports
// (local, worktree, and whatever those include) is repository input, and a
// global or system scope whose file the project names. A file listed on its
// own has no scope: the review lists only the repository's.
bool is_repository_scope(std::string_view scope, ProjectGitScopes project) {
    if (scope == "global") return project.global;
    if (scope == "system") return project.system;
    return scope != "command";
}

constexpr std::chrono::seconds kGitTimeout{10};

// The review's own git runs: before the answer is known the project counts as untrusted.
const git::GitGuard& review_guard() {
    static const git::GitGuard kGuard;
    return kGuard;
}

using Ran = std::expected<platform::CapturedOutput, platform::ProcessError>;
using Started = std::expected<platform::PendingCapture, platform::ProcessError>;

Ran wait_for(Started& started) {
    if (!started) return std::unexpected(started.error());
    return started->finish();
}

// Which repository a listing is of, and so what its keys may do.
struct ListingOf {
    bool main_repository = true;  // else a submodule's or another worktree's
    GitConfigPlace place = GitConfigPlace::Repository;
    int depth = 0;  // of includes below a file the repository's scope reads first
};

// A configuration file to read on its own: an include git may or may not
// follow, or a worktree's `config.worktree`.
struct PendingFile {
    fs::path path;
    ListingOf of;
};

class Reviewer {
public:
    Reviewer(const platform::EnvMap& env, ProjectGitScopes scopes) : env_(env), scopes_(scopes) {}

    // The configuration git listed (run in `cwd`); `with_scope` for a whole
    // listing, else one file's. What cannot be run, read or parsed counts as
    // naming programs.
    void review_listing(const Ran& ran, const fs::path& cwd, const std::string& what, bool with_scope, ListingOf of) {
        if (!ran) return fail(fmt::format("{}: {}", what, ran.error().message));
        if (ran->timed_out) return fail(fmt::format("{}: git config did not finish within {} s", what, kGitTimeout.count()));
        if (ran->exit_code != 0)
            return fail(fmt::format("{}: git config failed: {}", what, first_line(ran->stderr_data)));
        auto entries = parse_config_listing(ran->stdout_data, with_scope);
        if (!entries) return fail(fmt::format("{}: unreadable git config output", what));
        for (const auto& e : *entries) {
            // Wherever it is set, a partial clone fetches the objects it lacks when git reads them.
            if ((e.section == "extensions" && e.name == "partialclone" && e.has_value && !e.value.empty()) ||
                (e.section == "remote" && e.has_subsection && e.name == "promisor" && (!e.has_value || !is_false(e.value))))
                review_.partial_clone = true;
            // A driver runs whatever scope defines it and whichever attributes name it.
            if (is_driver_key(e.key())) driver(e);
            // The person's own values, once (every listing holds them): what approved git gets back.
            const bool repository_scope = is_repository_scope(e.scope, scopes_);
            if ((e.scope == "global" || e.scope == "system") && !repository_scope && with_scope && of.main_repository &&
                e.has_value)
                person_.push_back({e.dotted(), e.value});
            if (!repository_scope) continue;
            std::optional<fs::path> file;
            if (e.origin.starts_with("file:")) {
                fs::path path(e.origin.substr(5));
                file = path.is_absolute() ? path : cwd / path;
                if (e.origin != last_origin_) {
                    last_origin_ = e.origin;
                    add_file(opened_path(*file));
                    listed(*file);
                }
            }
            if (file)
                if (auto included = included_file(e, *file, env_))
                    pending_.push_back({*included, {of.main_repository, of.place, of.depth + 1}});
            if (of.main_repository && e.section == "core" && !e.has_subsection && e.has_value) {
                if (e.name == "worktree") worktree_ = e.value;
                if (e.name == "hookspath") hooks_path_ = e.value;
            }
            const auto verdict = judge_git_key(e.key(), of.place);
            const fs::path where = file ? opened_path(*file) : fs::path(e.origin);
            // Approved git undoes every key the table does not pass, not only those naming a
            // program: a `protocol.ext.allow=always` would let an approved fetch run what a
            // `url.<base>.insteadOf` names, a proxy would receive the person's credentials.
            if (repository_named_.insert(e.dotted()).second) repository_keys_.push_back({e.dotted(), e.value, verdict});
            if (verdict.kind == GitKeyVerdict::Kind::Asks) {
                unsettled(e.dotted(), where);
                continue;
            }
            if (verdict.kind != GitKeyVerdict::Kind::Overridden) continue;
            add(e.dotted(), verdict, where);
            if (of.main_repository && e.has_value && verdict.runs_program) program_values_.emplace_back(e.dotted(), e.value);
        }
    }

    // The files includes name that no listing has read yet, a round at a time (each
    // round's listings started together), as deep as git follows includes.
    void read_pending(const fs::path& cwd) {
        while (!pending_.empty()) {
            std::vector<std::pair<PendingFile, std::variant<Started, Ran>>> round;
            auto files = std::move(pending_);
            pending_.clear();
            for (auto& file : files) {
                if (file.path.empty()) {
                    fail("an include names a file the review cannot resolve");
                    continue;
                }
                if (file.of.depth > kIncludeDepth || !listed(file.path)) continue;
                struct stat st {};
                if (util::sys::fstatat(AT_FDCWD, file.path.c_str(), &st, 0) != 0) {
                    // git skips a missing include: one made later asks for the review again.
                    if (errno == ENOENT || errno == ENOTDIR) watch(file.path);
                    else fail(fmt::format("configuration file {} cannot be read", file.path.string()));
                    continue;
                }
                if (!S_ISREG(st.st_mode)) {
                    fail(fmt::format("configuration file {} is not a regular file", file.path.string()));
                    continue;
                }
                add_file(opened_path(file.path));
                // The walk before any git listed it already.
                if (auto walked = walked_.extract(file.path)) {
                    round.emplace_back(file, std::move(walked.mapped()));
                    continue;
                }
                round.emplace_back(file, git::start_git(&review_guard(), file_listing_args(file.path),
                                                        {.cwd = cwd, .env = env_, .timeout = kGitTimeout}));
            }
            for (auto& [file, run] : round)
                review_listing(std::holds_alternative<Ran>(run) ? std::get<Ran>(run) : wait_for(std::get<Started>(run)),
                               cwd, fmt::format("the git configuration file {}", file.path.string()), false, file.of);
        }
    }

    // What the walk of includes found; false when a git that follows them must not start.
    bool walked(IncludeWalk walk) {
        for (auto& [path, listing] : walk.listings) walked_.insert_or_assign(path, std::move(listing));
        if (walk.refused.empty()) return true;
        for (auto& reason : walk.refused) fail(std::move(reason));
        for (const auto& path : walk.blocked) watch(path);
        for (const auto& path : walk.listed) add_file(path);
        return false;
    }

    // A file to read on its own, unless a listing already read it.
    void read_later(const fs::path& path, ListingOf of) { pending_.push_back({path, of}); }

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

    // git enters a submodule only as far as `.gitmodules` lets it: each name it lists is told to stay out.
    void submodule_names(const std::vector<std::string>& names) {
        for (const auto& name : names) review_.guard.add(fmt::format("submodule.{}.ignore", name), "all");
    }

    const std::optional<std::string>& worktree() const { return worktree_; }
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
    void watch(const fs::path& path) { review_.watched.push_back(opened_path(path)); }
    void program_file(const fs::path& file) { review_.program_files.push_back(file); }

    GitConfigReview finish() {
        std::sort(review_.hooks.begin(), review_.hooks.end());
        review_.hooks.erase(std::unique(review_.hooks.begin(), review_.hooks.end()), review_.hooks.end());
        if (drivers_.size() > kDriverLimit)
            fail(fmt::format("the configuration defines {} drivers, more than the {} git runs with overridden",
                             drivers_.size(), kDriverLimit));
        if (!review_.unsettled.empty()) review_.guard_complete = false;
        if (!review_.guard.fits_command_line()) review_.guard_complete = false;
        review_.approved = approved_git(person_, repository_keys_, !review_.hooks.empty(), env_);
        return std::move(review_);
    }

private:
    void add(const std::string& key, const GitKeyVerdict& verdict, const fs::path& file) {
        if (named_.insert(key).second) {
            review_.keys.push_back(GitProgramKey{key, file, verdict.runs_program});
            review_.guard.add(key, verdict.neutral);
        }
    }

    void unsettled(const std::string& key, const fs::path& file) {
        if (unsettled_.insert(key).second) review_.unsettled.push_back(GitProgramKey{key, file});
    }

    void driver(const GitConfigEntry& e) {
        drivers_.insert(e.section + '.' + e.subsection);
        const auto verdict = judge_git_key(e.key(), GitConfigPlace::Repository);
        if (verdict.kind == GitKeyVerdict::Kind::Overridden) review_.guard.add(e.dotted(), verdict.neutral);
        // A filter git cannot run must not stop it either.
        if (e.section == "filter") review_.guard.add(fmt::format("filter.{}.required", e.subsection), "false");
    }

    // False when a listing has read the file (by its real path) already.
    bool listed(const fs::path& path) {
        std::error_code ec;
        const fs::path real = fs::weakly_canonical(path, ec);
        return listed_.insert(ec ? path.lexically_normal() : real).second;
    }

    const platform::EnvMap& env_;
    ProjectGitScopes scopes_;
    GitConfigReview review_;
    std::set<fs::path> seen_, listed_;
    std::set<std::string> named_, unsettled_, drivers_;
    std::vector<PendingFile> pending_;
    std::map<fs::path, Ran> walked_;
    std::string last_origin_;
    std::vector<GitSetting> person_;  // the person's own values, in git's order
    std::vector<RepositoryGitKey> repository_keys_;
    std::set<std::string> repository_named_;
    std::optional<std::string> worktree_, hooks_path_;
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

// The git folders of the checkouts the index's gitlinks lead to, named in
// `.gitmodules` or not, and those of their own indexes in turn: git enters
// them (an approved git status does), reading their configuration.
void gitlink_git_dirs(const fs::path& work_tree, const std::optional<git::IndexSummary>& index, int depth,
                      std::vector<fs::path>& out) {
    if (!index || depth > 8) return;
    for (const auto& path : index->gitlinks) {
        const auto layout = git::checkout_layout(work_tree / path);
        if (!layout || !layout->git_dir || layout->hidden) continue;
        out.push_back(*layout->git_dir);
        gitlink_git_dirs(work_tree / path, git::index_summary(*layout->git_dir / "index"), depth + 1, out);
    }
}

// The names and paths `.gitmodules` lists, read as git reads it: the work
// tree's file, else the index's, else HEAD's. Started before it is needed.
class GitmodulesRead {
public:
    GitmodulesRead(const fs::path& top, bool in_index, bool head_matters, const platform::EnvMap& env)
        : top_(top) {
        const platform::CaptureOptions options{.cwd = top, .env = env, .timeout = kGitTimeout};
        auto start = [&](std::vector<std::string> args) { return git::start_git(&review_guard(), args, options); };
        if (is_file(top / ".gitmodules"))
            work_tree_ = start({"config", "--file", ".gitmodules", "--list", "-z"});
        else if (in_index)
            index_ = start({"config", "--blob", ":.gitmodules", "--list", "-z"});
        else if (head_matters)
            head_ = start({"config", "--blob", "HEAD:.gitmodules", "--list", "-z"});
    }

    struct Listed {
        std::vector<std::string> names;
        std::vector<fs::path> paths;
    };
    Listed finish() {
        Listed out;
        for (auto* started : {&work_tree_, &index_, &head_}) {
            if (!*started) continue;
            auto ran = wait_for(**started);
            // A `.gitmodules` git cannot read lists nothing for git either.
            if (!ran || ran->timed_out || ran->exit_code != 0) continue;
            std::string_view text = ran->stdout_data;
            while (!text.empty()) {
                const auto end = text.find('\0');
                std::string_view item = text.substr(0, end);
                text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
                const auto nl = item.find('\n');
                const std::string_view key = item.substr(0, nl);
                if (!lower(key.substr(0, 10)).starts_with("submodule.")) continue;
                const auto last = key.rfind('.');
                if (last <= 10) continue;
                const std::string name(key.substr(10, last - 10));
                if (std::find(out.names.begin(), out.names.end(), name) == out.names.end()) out.names.push_back(name);
                if (lower(key.substr(last + 1)) == "path" && nl != std::string_view::npos)
                    out.paths.push_back(top_ / item.substr(nl + 1));
            }
        }
        return out;
    }

private:
    fs::path top_;
    std::optional<Started> work_tree_, index_, head_;
};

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

// A path git wrote in C-style quotes ("a\tb", "\057x"), unquoted as git reads it; nothing
// where git could not unquote it.
std::optional<std::string> unquote_c_style(std::string_view quoted) {
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
    quoted = quoted.substr(1, quoted.size() - 2);
    std::string out;
    constexpr std::string_view kEscapes = "abfnrtv\\\"", kValues("\a\b\f\n\r\t\v\\\"", 9);
    for (std::size_t i = 0; i < quoted.size(); ++i) {
        if (quoted[i] == '"') return std::nullopt;
        if (quoted[i] != '\\') {
            out.push_back(quoted[i]);
            continue;
        }
        if (++i == quoted.size()) return std::nullopt;
        if (const auto k = kEscapes.find(quoted[i]); k != std::string_view::npos) {
            out.push_back(kValues[k]);
        } else if (i + 2 < quoted.size() && quoted[i] >= '0' && quoted[i] <= '3' && quoted[i + 1] >= '0' &&
                   quoted[i + 1] <= '7' && quoted[i + 2] >= '0' && quoted[i + 2] <= '7') {
            out.push_back(static_cast<char>((quoted[i] - '0') * 64 + (quoted[i + 1] - '0') * 8 + (quoted[i + 2] - '0')));
            i += 2;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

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
        const auto unquoted = line.front() == '"' ? unquote_c_style(line) : std::optional<std::string>(line);
        if (!unquoted) {
            reviewer.reads_outside(fmt::format("objects/info/alternates in {} holds a path the review cannot read",
                                               objects.parent_path().string()));
            continue;
        }
        const fs::path named(*unquoted);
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
bool every_gitlink_reviewed(const ReviewedRepository& repository, const std::optional<git::IndexSummary>& index) {
    if (!index) return false;
    for (const auto& path : index->gitlinks) {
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

// Whether `.gitmodules` names the path of each gitlink of the index.
bool every_gitlink_named(const fs::path& work_tree, const std::optional<git::IndexSummary>& index,
                         const std::vector<fs::path>& named) {
    if (!index) return false;
    return std::all_of(index->gitlinks.begin(), index->gitlinks.end(), [&](const std::string& path) {
        const fs::path at = (work_tree / path).lexically_normal();
        return std::any_of(named.begin(), named.end(), [&](const fs::path& p) { return p.lexically_normal() == at; });
    });
}

}  // namespace

bool may_be_git_repository(const fs::path& start) { return nearest_git_entry(start).has_value(); }

ProjectGitScopes project_git_scopes(const std::map<std::string, std::string>& project_env, platform::EnvMap& env) {
    ProjectGitScopes scopes;
    for (const auto& [name, value] : project_env) {
        if (name == "GIT_CONFIG_GLOBAL") scopes.global = true;
        else if (name == "GIT_CONFIG_SYSTEM") scopes.system = true;
        else continue;
        env[name] = value;
    }
    return scopes;
}

GitConfigReview review_git_config(const fs::path& root, const platform::EnvMap& env, ProjectGitScopes scopes) {
    Reviewer reviewer(env, scopes);
    const auto nearest = nearest_git_entry(root);
    if (!nearest && !env.contains("GIT_DIR")) return reviewer.finish();
    // Inside the sandbox such a `.git` leads nowhere, and git walks on to whatever lies above
    // it: told from the files alone, before any git starts.
    if (nearest && nearest->filename() == ".git")
        if (auto layout = git::checkout_layout(nearest->parent_path()); layout && layout->hidden) {
            reviewer.fail(fmt::format("{} leads into a place the sandbox hides", nearest->string()));
            return reviewer.finish();
        }
    // Every git below follows includes: what they name is checked first, so that none waits on a fifo.
    std::vector<ConfigRoot> roots;
    if (auto dir = nearest ? git::entry_git_dir(*nearest) : named_git_dir(root, env))
        for (auto& file : scope_config_files(root, *dir, env)) roots.push_back({std::move(file)});
    auto project_named = [&](const fs::path& file) {
        for (const auto& [name, named] : {std::pair{"GIT_CONFIG_GLOBAL", scopes.global}, {"GIT_CONFIG_SYSTEM", scopes.system}})
            if (auto it = env.find(name); named && it != env.end() && fs::path(it->second) == file) return true;
        return false;
    };
    for (auto& file : person_config_files(env))
        roots.push_back({file.is_absolute() ? file : root / file, !project_named(file)});
    if (!reviewer.walked(walk_includes(roots, env, &review_guard())))
        return reviewer.finish();
    // git's own answer to where the repository and its work tree are, the configuration it
    // will use and the submodules `.gitmodules` lists: all started before any is waited
    // for (rev-parse's answer only says whether what the others read is kept).
    const platform::CaptureOptions options{.cwd = root, .env = env, .timeout = kGitTimeout};
    auto start = [&](std::vector<std::string> args) { return git::start_git(&review_guard(), args, options); };
    auto where = start({"rev-parse", "--absolute-git-dir", "--show-toplevel"});
    auto config = start(full_listing_args(std::nullopt));
    const auto expected = nearest ? git::entry_git_dir(*nearest) : std::nullopt;
    std::optional<git::IndexSummary> index;
    std::optional<GitmodulesRead> gitmodules;
    if (nearest && nearest->filename() == ".git" && expected) {
        index = git::index_summary(*expected / "index");
        // HEAD's `.gitmodules` counts only where the index holds a gitlink for it to name.
        const bool head_matters = !index || !index->gitlinks.empty();
        gitmodules.emplace(nearest->parent_path(), index && index->has_gitmodules, head_matters, env);
    }
    auto where_ran = wait_for(where);
    const auto listed = wait_for(config);
    auto submodules = gitmodules ? gitmodules->finish() : GitmodulesRead::Listed{};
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
        why = fmt::format("no answer within {} s", kGitTimeout.count());
    } else {
        why = where_ran.error().message;
    }
    const std::string repository_config = "the repository's git configuration";
    if (!nearest) {
        // GIT_DIR from the environment: git goes where it says.
        reviewer.review_listing(listed, root, repository_config, true, {});
        reviewer.read_pending(root);
        if (git_dir) review_outside(reviewer, root, root, *git_dir, env);
        else reviewer.fail(fmt::format("git rev-parse failed: {}", why));
        return reviewer.finish();
    }
    // An invalid `.git` makes git pass over it to a repository further up, whose
    // configuration nothing here has shown for this project.
    if (!git_dir || !expected || !same_dir(*git_dir, *expected)) {
        reviewer.fail(git_dir ? fmt::format("git passes over {}", nearest->string())
                              : fmt::format("git rev-parse failed: {}", why));
        reviewer.add_file(*nearest / "HEAD");
        reviewer.add_file(*nearest / "config");
        return reviewer.finish();
    }
    // A `.git` file is a submodule's or a linked worktree's: its `core.worktree` is git's own layout.
    reviewer.review_listing(listed, root, repository_config, true,
                            {true, is_file(*nearest) ? GitConfigPlace::OwnLayout : GitConfigPlace::Repository});
    review_outside(reviewer, root, *nearest, *git_dir, env);
    for (const fs::path& path : {*nearest, *git_dir / "commondir", *git_dir / "index", nearest->parent_path() / ".gitmodules"})
        reviewer.watch(path);

    const fs::path common = git::read_commondir(*git_dir).value_or(*git_dir);
    reviewer.add_file((common / "config").lexically_normal());
    // What git reads in any worktree of the repository, whether or not it reads it here.
    for (const auto& file : worktree_config_files(common, *git_dir))
        reviewer.read_later(file, {same_dir(file.parent_path(), *git_dir),
                                   GitConfigPlace::OwnLayout});
    reviewer.submodule_names(submodules.names);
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

    // Submodules run their own configuration when git status looks into them.
    std::vector<fs::path> modules;
    module_git_dirs(common / "modules", 0, modules);
    for (const auto& path : submodules.paths)
        if (auto dir = git::entry_git_dir(path / ".git")) modules.push_back(*dir);
    std::set<fs::path> reviewed, embedded;
    std::vector<fs::path> module_dirs;
    for (const auto& module : modules) {
        std::error_code ec;
        const fs::path canonical = fs::canonical(module, ec);
        if (ec || !reviewed.insert(canonical).second) continue;
        module_dirs.push_back(module);
    }
    // An embedded repository stays one the review did not read for git that would enter
    // it unasked; its programs are overridden all the same, for the git the person approves.
    std::vector<fs::path> entered;
    gitlink_git_dirs(work_tree, index, 0, entered);
    for (const auto& checkout : entered) {
        std::error_code ec;
        const fs::path canonical = fs::canonical(checkout, ec);
        if (ec || reviewed.contains(canonical) || !embedded.insert(canonical).second) continue;
        module_dirs.push_back(checkout);
    }
    std::vector<ConfigRoot> module_roots;
    for (const auto& module : module_dirs)
        for (auto& file : scope_config_files(root, module, env)) module_roots.push_back({std::move(file)});
    if (!reviewer.walked(walk_includes(module_roots, env, &review_guard()))) return reviewer.finish();
    std::vector<std::pair<fs::path, Started>> module_configs;
    for (const auto& module : module_dirs) module_configs.emplace_back(module, start(full_listing_args(module)));
    for (auto& [module, started] : module_configs) {
        reviewer.review_listing(wait_for(started), root,
                                fmt::format("the git configuration of submodule {}", module.string()), true,
                                {false, GitConfigPlace::OwnLayout});
        reviewer.add_file(module / "config");
        reviewer.hooks(module / "hooks");
    }
    // Every include of every file read so far, whatever its condition, and theirs in turn.
    reviewer.read_pending(root);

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
        // `BASH_ENV=tools/env.sh tools/fsm.sh`: what the assignments make the program load.
        auto assigned = pin_command_assignments(root, value);
        for (auto& file : assigned.files) reviewer.program_file(file);
        if (!assigned.unpinned_texts.empty()) reviewer.not_pinned(key, value);
    }

    std::error_code ec, common_ec;
    const auto real_git_dir = fs::canonical(*git_dir, ec);
    const auto real_common = fs::canonical(common, common_ec);
    if (!ec && !common_ec) {
        ReviewedRepository repository{real_git_dir, real_common, {}, {reviewed.begin(), reviewed.end()}, true};
        if (work_tree_top) repository.work_tree = fs::canonical(*work_tree_top, ec);
        if (!ec) {
            if (!repository.work_tree.empty()) {
                repository.all_submodules_reviewed = every_gitlink_reviewed(repository, index);
                repository.all_gitlinks_named = every_gitlink_named(work_tree, index, submodules.paths);
                repository.index_unread = !index;
            }
            reviewer.repository(std::move(repository));
        }
    }
    return reviewer.finish();
}

}  // namespace orvik::trust

// Finding the repository of an isolated run and adding its detached worktree.
#include "subagents/worktree.hpp"

#include <fmt/format.h>

#include "git/guard.hpp"
#include "git/repository.hpp"
#include "platform/process.hpp"
#include "sandbox/sandbox.hpp"
#include "util/ascii.hpp"
#include "places/owned_folders.hpp"
#include "places/sensitive_places.hpp"
#include "util/owned_dir.hpp"
#include "util/real_path.hpp"
#include "util/utf8.hpp"

namespace orvik::subagents {

namespace fs = std::filesystem;

namespace {

struct Repository {
    fs::path root;
    // The git directory shared by the repository and its linked worktrees.
    fs::path common_dir;
};

std::optional<Repository> find_repository(const fs::path& start) {
    std::error_code ec;
    fs::path dir = git::normalized(fs::absolute(start, ec));
    if (ec) dir = start;
    auto top = git::find_repository_top(dir);
    if (!top) return std::nullopt;
    const fs::path dot_git = *top / ".git";
    if (fs::is_directory(dot_git, ec)) return Repository{*top, dot_git};
    auto gitdir = git::read_gitdir_file(dot_git);
    if (!gitdir) return Repository{*top, dot_git};
    if (auto common = git::read_commondir(*gitdir)) {
        // A linked worktree: the worktree goes to the main checkout, whose git directory is `.git`.
        if (common->filename() == ".git") return Repository{common->parent_path(), *common};
        return Repository{*top, *common};
    }
    // A submodule or a separate git directory: this checkout is the repository.
    return Repository{*top, *gitdir};
}

// Whether `path` is a linked worktree whose git directory sits in this repository's `worktrees` folder.
bool is_linked_worktree_of(const fs::path& path, const Repository& repo) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(path / ".git", ec))) return false;
    auto gitdir = git::read_gitdir_file(path / ".git");
    if (!gitdir || gitdir->parent_path().filename() != "worktrees") return false;
    return fs::equivalent(gitdir->parent_path().parent_path(), repo.common_dir, ec) && !ec;
}

// `git worktree add` through the door: writable are only the repository's `worktrees` folder and
// the new, empty worktree folder, both made here first without following a link.
std::expected<platform::CapturedOutput, platform::ProcessError> add_confined(const Repository& repo,
                                                                             const fs::path& relative,
                                                                             const git::GitGuard* guard,
                                                                             std::span<const std::string> args,
                                                                             platform::CaptureOptions options,
                                                                             const GitRunOptions& git) {
    const auto refused = [](std::string cause) {
        return std::unexpected(platform::ProcessError{platform::ProcessError::Step::Spawn, cause, cause});
    };
    std::error_code ec;
    const fs::path common = fs::canonical(repo.common_dir, ec);
    if (ec) return refused(fmt::format("resolving {}: {}", repo.common_dir.string(), ec.message()));
    // The checkout runs at the repository's root, which the sandbox then shows whole: never a home.
    const std::string real_root = fs::canonical(repo.root, ec).native();
    auto homes = places::command_env_site(repo.root, git.env).homes;
    homes.insert(homes.end(), places::people_homes().begin(), places::people_homes().end());
    for (const auto& home : homes) {
        if (!home.starts_with('/') || home == "/") continue;
        const std::string real_home = fs::weakly_canonical(home, ec).native();
        if (util::is_within(home, repo.root.native()) || (!real_root.empty() && util::is_within(real_home, real_root)))
            return refused("the repository is your home's: its worktree is made only in a trusted project");
    }
    if (auto made = util::open_owned_dir(common, "worktrees", true); !made) return refused(made.error());
    if (auto made = places::open_orvik_dir(repo.root, relative, true); !made) return refused(made.error());
    auto command = git::git_command(guard, args, std::move(options));
    sandbox::SandboxSite site{repo.root, git.project_root.empty() ? repo.root : git.project_root,
                              command.options.env.value_or(git.env)};
    site.writable = {common / "worktrees", repo.root / relative};
    site.confined_only = !git.person_allowed;
    auto ran = git.sandbox->run(command.argv, site, command.options);
    // The folder made for a worktree that did not come is taken back while it is empty.
    if (!ran || ran->exit_code != 0) fs::remove(repo.root / relative, ec);
    return ran;
}

std::string trimmed_lossy(std::string_view bytes) {
    return std::string(util::trim_ascii_space(util::from_utf8_lossy(bytes)));
}

}  // namespace

std::optional<std::string> isolated_run_ask_reason(bool project_trusted, const sandbox::Sandbox& sandbox) {
    if (project_trusted || !sandbox.is_off()) return std::nullopt;
    return std::string(
        "worktree isolation runs `git worktree add` unconfined here: there is no sandbox and the project is not "
        "trusted");
}

Result<void> validate_worktree_slug(std::string_view slug) {
    if (slug.empty()) return std::unexpected(AgentError::config("slug must not be empty"));
    if (slug.size() > 64)
        return std::unexpected(AgentError::config(fmt::format("slug too long: max 64 chars, got {}", slug.size())));
    std::size_t start = 0;
    for (;;) {
        const auto end = std::min(slug.find('/', start), slug.size());
        const auto segment = slug.substr(start, end - start);
        if (segment.empty()) return std::unexpected(AgentError::config("slug contains an empty segment"));
        if (segment == "." || segment == "..")
            return std::unexpected(AgentError::config(fmt::format("slug contains invalid segment: '{}'", segment)));
        for (char c : segment) {
            const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                 c == '.' || c == '_' || c == '-';
            if (!allowed) {
                return std::unexpected(AgentError::config(fmt::format(
                    "slug segment '{}' contains invalid characters (allowed: a-z, A-Z, 0-9, ., _, -)", segment)));
            }
        }
        if (end == slug.size()) return {};
        start = end + 1;
    }
}

Result<fs::path> create_subagent_worktree(const fs::path& start, std::string_view slug, const GitRunOptions& git) {
    if (auto valid = validate_worktree_slug(slug); !valid) return std::unexpected(std::move(valid.error()));
    auto repo = find_repository(start);
    if (!repo) return std::unexpected(AgentError::config(fmt::format("not inside a git repository: {}", start.string())));

    const fs::path relative = fs::path(".worktrees") / "subagents" / fs::path(std::string(slug));
    const fs::path path = repo->root / relative;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(path, ec))) {
        if (is_linked_worktree_of(path, *repo)) return path;
        // Whatever is there is someone's: never removed to make room.
        return std::unexpected(AgentError::config(fmt::format(
            "worktree path {} already exists and is not a linked worktree of this repository", path.string())));
    }

    // Created without following links, so a committed `.worktrees -> elsewhere` cannot move the checkout out.
    if (auto parent = places::open_orvik_dir(repo->root, relative.parent_path(), true); !parent) {
        return std::unexpected(AgentError::config(fmt::format("failed to create worktree parent dir: {}", parent.error())));
    }
    const std::string path_text = path.string();
    if (!util::is_valid_utf8(path_text)) return std::unexpected(AgentError::config("worktree path is not valid UTF-8"));

    if (!git.may_run) {
        return std::unexpected(AgentError::config(
            "git worktree add failed: this untrusted project's git configuration names programs that cannot be "
            "switched off; trust the project to use worktree isolation"));
    }
    const std::vector<std::string> args{"worktree", "add", "--detach", path_text, "HEAD"};
    platform::CaptureOptions options{.cwd = repo->root, .stop = git.stop};
    if (!git.env.empty()) options.env = git.env;
    const git::GitGuard* guard = git.guard ? &*git.guard : nullptr;
    auto run = git.sandbox ? add_confined(*repo, relative, guard, args, options, git)
                           : git::run_git(guard, args, options);
    if (!run) {
        if (git.stop.stop_requested()) return std::unexpected(AgentError::cancelled());
        return std::unexpected(AgentError::config(fmt::format("failed to run git worktree add: {}", run.error().message)));
    }
    if (run->exit_code != 0)
        return std::unexpected(AgentError::config(fmt::format("git worktree add failed: {}", trimmed_lossy(run->stderr_data))));
    // The new worktree's git folder and what its conditions select are the review's to read before the child's first git.
    git::note_project_changed();
    return path;
}

}  // namespace orvik::subagents

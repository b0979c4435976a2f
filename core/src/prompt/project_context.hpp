// The project's instruction file and git status, read once and carried as prompt sections.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "git/guard.hpp"

namespace orvik::prompt {

class PromptAssembly;
struct StartedGitRun;

struct ProjectInstructionsFile {
    std::string file_name;  // "CLAUDE.md", "AGENTS.md", "CODEBUDDY.md" or "GEMINI.md"
    std::string content;
    bool operator==(const ProjectInstructionsFile&) const = default;
};

struct ProjectContext {
    std::optional<ProjectInstructionsFile> instructions;
    std::optional<std::string> git_status;  // `git status --short` output, unchanged
    // One line per candidate passed over because it leads where the file tools ask or see nothing.
    std::vector<std::string> left_out;
    bool operator==(const ProjectContext&) const = default;
};

// How long `git status` may take before it is killed and the status left out.
inline constexpr std::chrono::seconds kGitStatusTimeout{10};

// How the start-up `git status` runs.
struct GitStatusOptions {
    // An untrusted project's overrides; submodules are then ignored too.
    std::optional<git::GitGuard> guard{};
    // False: git is not run at all (a key no argument can override).
    bool run = true;
    // The repository the trust review read, given to git explicitly so that it
    // uses that one and no other it might find on its way up.
    std::optional<std::filesystem::path> git_dir{};
    std::optional<std::filesystem::path> work_tree{};
    // The child's whole environment (the session's); nullopt passes orvik's own.
    std::optional<std::map<std::string, std::string>> env{};
    std::chrono::milliseconds timeout = kGitStatusTimeout;
    bool operator==(const GitStatusOptions&) const = default;
};

// A `git status` started ahead of the project context, with the root and options it runs
// with, so that start-up can launch git before the runtime exists and the runtime takes the
// run over when it would have started the same one. Dropped unfinished, git is killed and reaped.
class StartedGitStatus {
public:
    // Nothing when `options` say git does not run or it cannot be started.
    static std::optional<StartedGitStatus> start(const std::filesystem::path& root, const GitStatusOptions& options);
    StartedGitStatus(StartedGitStatus&&) noexcept;
    StartedGitStatus& operator=(StartedGitStatus&&) noexcept;
    ~StartedGitStatus();

    const std::filesystem::path& root() const { return root_; }
    const GitStatusOptions& options() const { return options_; }

private:
    friend class PendingProjectContext;
    StartedGitStatus(std::filesystem::path root, GitStatusOptions options, std::unique_ptr<StartedGitRun> run);
    std::filesystem::path root_;
    GitStatusOptions options_;
    std::unique_ptr<StartedGitRun> run_;
};

// The first candidate in the root (never above it) that is a regular file
// inside the root after following links, lies where the file tools read without
// asking (places::exposure) and reads as UTF-8, and the output of
// `git status --short` run there. Every failure is silent and only leaves its
// part out; blocks until git exits or the time-out passes.
ProjectContext load_project_instructions(const std::filesystem::path& root, const GitStatusOptions& git = {});

// The same in two halves: git status starts at once, the instruction file is read, and
// get() collects git's output. Start-up goes on while git runs, with no thread of its own
// (a thread started while libcurl is being mapped would wait for the loader).
class PendingProjectContext {
public:
    PendingProjectContext();
    PendingProjectContext(const std::filesystem::path& root, const GitStatusOptions& git);
    // Takes over a run already started; the instruction file is read from its root.
    explicit PendingProjectContext(StartedGitStatus started);
    PendingProjectContext(PendingProjectContext&&) noexcept;
    PendingProjectContext& operator=(PendingProjectContext&&) noexcept;
    ~PendingProjectContext();

    // Waits for git (up to its time-out) on the first call; safe from several threads.
    ProjectContext get() const;
    // The instruction file, without waiting for git.
    const std::optional<ProjectInstructionsFile>& instructions() const { return context_.instructions; }
    // The candidates passed over for where they lead (ProjectContext::left_out).
    const std::vector<std::string>& left_out() const { return context_.left_out; }
    // Whether git was started (its output may still be missing).
    bool runs_git() const { return git_ != nullptr; }

private:
    struct Git;
    ProjectContext context_;
    std::unique_ptr<Git> git_;
};

PendingProjectContext start_loading_project_instructions(const std::filesystem::path& root, const GitStatusOptions& git);

// Appends "ProjectInstructions" then "GitStatus", each only when present.
void project_context_sections(PromptAssembly& assembly, const ProjectContext& context);
// The same while git may still run: "GitStatus" is then a section whose first render
// collects git's output (and renders nothing when git failed), so the rest of start-up
// is built while git runs and only the first prompt waits for it.
void project_context_sections(PromptAssembly& assembly, std::shared_ptr<const PendingProjectContext> context);

}  // namespace orvik::prompt

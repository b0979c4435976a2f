// Project trust: what in a project may make orvik run programs or loosen its guard, and the user's answer for it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace orvik::trust {

// One thing in the project that takes effect only in a trusted project
// (loosening [approval], an [env] table, git keys that name programs, an MCP
// server, an enabled plugin). Start-up collects them from every subsystem,
// shows the descriptions in the trust prompt and hashes the files.
struct TrustSubject {
    // One line for the prompt and the stderr notice: "MCP server `fs`: node server.js /tmp".
    std::string description;
    // Files whose bytes the recorded trust covers (a changed file asks again).
    std::vector<std::filesystem::path> files;
};

// The answer for one project, fixed at start-up and shared read-only by every
// service that must ask it (config merge, git, shell tools, MCP, plugins).
class ProjectTrust {
public:
    // No decision made: untrusted, so nothing that needs trust runs by accident.
    ProjectTrust() = default;
    ProjectTrust(bool trusted, std::vector<std::string> git_guard_args)
        : trusted_(trusted), git_guard_args_(std::move(git_guard_args)) {}
    ProjectTrust(bool trusted, std::vector<std::string> git_guard_args, bool git_guard_complete)
        : trusted_(trusted), git_guard_args_(std::move(git_guard_args)), git_guard_complete_(git_guard_complete) {}

    bool is_trusted() const { return trusted_; }
    // The repository's own git configuration names programs and the project is
    // not trusted: git must run with `git_guard_args()` and shell git commands ask.
    bool git_needs_guard() const { return !trusted_ && !git_guard_args_.empty(); }
    // Arguments placed right after `git` ("-c", "core.fsmonitor=false", ...).
    const std::vector<std::string>& git_guard_args() const { return git_guard_args_; }
    // False when some key cannot be overridden by arguments: then git must not
    // run in the project at all while it is untrusted.
    bool git_may_run() const { return trusted_ || git_guard_complete_; }

private:
    bool trusted_ = false;
    std::vector<std::string> git_guard_args_;
    bool git_guard_complete_ = true;
};

using ProjectTrustPtr = std::shared_ptr<const ProjectTrust>;

}  // namespace orvik::trust

// How git runs in an untrusted project: one fixed set of overrides and the one place that starts it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.hpp"
#include "platform/process.hpp"

namespace orvik::git {

struct ConfigOverride {
    std::string key;
    std::string value;
    bool operator==(const ConfigOverride&) const = default;
};

// What git the person approved runs with in an untrusted project, and what its result says.
struct ApprovedGit {
    std::vector<ConfigOverride> overrides;
    // The repository's keys the overrides undo, and those no value undoes, which approved git keeps.
    std::vector<std::string> reset, kept;
    // The repository has hooks of its own, which approved git does not run.
    bool hooks = false;
    bool operator==(const ApprovedGit&) const = default;
};

// The overrides one untrusted project's git runs with: the fixed set, and the
// keys and drivers the review found in the configuration git reads. Held by the
// trust decision; compared to reuse a started run.
class GitGuard {
public:
    // The fixed set alone: every setting git documents as naming a program it
    // may run for a read-only command, with the value that keeps git's own
    // behaviour, plus the settings that keep git out of submodules and embedded
    // repositories. Applied whether or not the project sets any of them.
    GitGuard();

    // A key the review found, with its neutral value; a key already set keeps its value.
    void add(std::string key, std::string value);

    const std::vector<ConfigOverride>& overrides() const { return overrides_; }
    // Whether `-c` can carry every override: it splits at the first '=', so a
    // key holding one cannot be set on the command line.
    bool fits_command_line() const;
    // "--no-optional-locks" and a "-c", "key=value" pair per override: what goes right after `git`.
    std::vector<std::string> arguments() const;
    // The same through a child's environment, so git started anywhere below
    // it (a shell command, a script) gets them: GIT_CONFIG_COUNT with
    // GIT_CONFIG_KEY_<n>/GIT_CONFIG_VALUE_<n> after any pairs `env` holds, and
    // GIT_OPTIONAL_LOCKS=0.
    void add_to_environment(platform::EnvMap& env) const;

    bool operator==(const GitGuard&) const = default;

private:
    std::vector<ConfigOverride> overrides_;
};

// The value the fixed set gives `key` (section and name in any case, the
// subsection as written); nullopt for a key outside it. The one table of
// neutral values: the review's verdicts take theirs from here for these keys.
std::optional<std::string_view> fixed_value(std::string_view key);

// `overrides` through a child's environment as GIT_CONFIG_KEY_<n>/GIT_CONFIG_VALUE_<n>
// pairs after any `env` holds: what the person's approved git in an untrusted project gets.
void add_overrides_to_environment(platform::EnvMap& env, std::span<const ConfigOverride> overrides);

// safe.bareRepository=explicit through a child's environment: what a trusted
// project's git gets (start_git adds it on the command line itself), so that a
// folder laid out as a git directory is used only when named.
void add_repository_discovery_to_environment(platform::EnvMap& env);

// The person allowed a change in the project (a Write, an Edit, a shell command
// they approved): the next git process of an untrusted project is reviewed
// again before it runs. project_changes() counts them, for this process.
void note_project_changed();
std::uint64_t project_changes();

// Whether the git on the program search reads overrides from the environment
// (GIT_CONFIG_COUNT, git 2.31 and later). Asked once per process.
bool reads_config_from_environment();

// The command line and options `git <args>` runs with in `options.cwd`. With
// a guard it runs as an untrusted project's git must: the overrides right after
// `git` and GIT_OPTIONAL_LOCKS=0 in its environment (the session environment
// when `options.env` is empty).
struct GitCommand {
    std::vector<std::string> argv;
    platform::CaptureOptions options;
};
GitCommand git_command(const GitGuard* guard, std::span<const std::string> args, platform::CaptureOptions options);

// Starts git_command(). Every git process of a project starts here or, confined, from
// git_command(); without a guard git still gets safe.bareRepository=explicit.
std::expected<platform::PendingCapture, platform::ProcessError> start_git(const GitGuard* guard,
                                                                          std::span<const std::string> args,
                                                                          platform::CaptureOptions options);
// start_git, then waits for it.
std::expected<platform::CapturedOutput, platform::ProcessError> run_git(const GitGuard* guard,
                                                                        std::span<const std::string> args,
                                                                        platform::CaptureOptions options);

}  // namespace orvik::git

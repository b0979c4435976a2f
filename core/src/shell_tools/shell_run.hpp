// What the Bash and PowerShell tools share: their arguments, one child run under a deadline with both
// streams captured, and the result or error texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bash_security/git_submodule_look.hpp"
#include "bash_security/path_reach.hpp"
#include "tool/tool.hpp"
#include "trust/project_trust.hpp"
#include "util/truncate.hpp"

namespace orvik::shell_tools {

inline constexpr std::uint64_t kDefaultTimeoutMs = 120000;
// The most a command that runs without the person's approval may take.
inline constexpr std::uint64_t kUnapprovedTimeoutMs = 600000;
using util::kKeptOutputBytes;
using util::kOutputCharLimit;
using util::truncate_output;

struct ShellArguments {
    std::string command;
    std::uint64_t timeout_ms = kDefaultTimeoutMs;  // at least 1
};

// `command` must be a string; `timeout_ms` counts only as a non-negative
// integer (0 becomes 1), anything else means the default.
Result<ShellArguments> read_shell_arguments(const nlohmann::json& arguments);

// The time-out a call runs with: the one asked for when the person approved
// the call, else at most kUnapprovedTimeoutMs.
std::uint64_t effective_timeout_ms(const ShellArguments& arguments, const tool::ToolContext& context);

enum class PipeReader {
    WholePipe,    // each stream read to its end
    LineStreams,  // each line also sent as a progress message; a line that is not UTF-8 fails the run
};

struct ShellRunOutcome {
    // What had come by the deadline, and the shell's exit code when it had
    // exited (a process it started kept the pipes open).
    struct TimedOut {
        std::optional<int> exit_code;
        std::string stdout_bytes;
        std::string stderr_bytes;
    };
    struct Failed {
        std::string error;
    };
    struct Exited {
        int exit_code = 0;  // 128 + N after a death by signal N
        std::string stdout_bytes;
        std::string stderr_bytes;
    };
    std::variant<TimedOut, Failed, Exited> kind;
};

struct ChildRun {
    std::string program{};
    std::vector<std::string> arguments{};
    std::filesystem::path cwd{};
    std::map<std::string, std::string> env{};  // the child's whole environment (secrets removed regardless)
    std::uint64_t timeout_ms = kDefaultTimeoutMs;
    PipeReader reader = PipeReader::WholePipe;
    std::optional<tool::ProgressSender> progress{};
    std::optional<std::string> tool_call_id{};
    std::stop_token stop{};  // an abandoned call kills the child's whole process group
    std::filesystem::path project_root{};  // empty: found from `cwd`
    bool confined = true;  // runs inside the sandbox: the person did not allow this call
    bool project_trusted = false;  // the sandbox then binds the git folders the trust prompt listed
};

// The project a call works for: the context's root, else the one found from its folder.
std::filesystem::path project_root_of(const tool::ToolContext& context);

// The site the analysis judges a call's command at: the sandbox's view of the call's project,
// the one a confined run of it gets.
bash_security::CommandSite analysis_site(const tool::ToolContext& context, bool project_trusted);

// The shell `name` a command of the call runs, approved or not, by its real
// path: looked up along the command's PATH, never in a folder that lies
// inside the project; none when there is no such shell.
std::optional<std::string> find_shell(std::string_view name, const tool::ToolContext& context);

// Runs the child (confined unless the person allowed it) in its own process group with stdin /dev/null until it has
// exited and both pipes have closed, or until the deadline, which kills the
// group (background processes included).
ShellRunOutcome collect_child_output(const ChildRun& run);

// The tool's success object {status, stderr, stdout, success} for exit code
// 0, else the ToolExecution error of `tool_name`.
Result<nlohmann::json> finish_shell_run(ShellRunOutcome outcome, std::string_view tool_name,
                                        std::uint64_t timeout_ms);

// The reason a git command needs review although the analysis passed it, in
// an untrusted project: git reads outside the project, its configuration
// names programs the overrides cannot reach (or this git cannot take them
// from the environment), or git in `cwd` would use another repository than
// the reviewed one, or into a submodule the review did not read when
// `enters_submodules` (PowerShell's commands, not analysed for it, say so always).
std::optional<std::string> git_guard_reason(const trust::ProjectTrustPtr& trust, const std::filesystem::path& cwd,
                                            bool enters_submodules);

// "the repository is your home's" when git in `cwd` would use the repository
// of a work tree that is or holds one of `homes` by its common folder (a
// linked worktree of the home's dotfiles): the sandbox binds none of it, and
// what it tracks is the home's.
std::optional<std::string> home_repository_reason(const std::filesystem::path& cwd,
                                                  const std::vector<std::string>& homes);

// The reason a shell command's git needs review in an untrusted project however
// the repository is configured: it shows changes inside submodules
// (--ignore-submodules other than all, --submodule=diff), or it is a
// `git describe --dirty`/`--broken` while the index holds a gitlink that
// `.gitmodules` does not name, or the shell's reader cannot tell git's words.
// `look_of` is the shell's reader of the command's git words.
using GitSubmoduleLookOf = bash_security::GitSubmoduleLook (*)(std::string_view command);
std::optional<std::string> git_submodule_reason(const trust::ProjectTrustPtr& trust, std::string_view command,
                                                GitSubmoduleLookOf look_of);

// The question of a shell command that asks: "<shell> command needs review: <reason>".
// In an untrusted project whose git configuration sets what no override reaches,
// every question says so too: whatever git the approved command starts, by its
// text or through a script, runs with those settings.
std::string review_question(std::string_view shell, std::string_view reason, const trust::ProjectTrustPtr& trust);

// What an approved command's result says in an untrusted project when its text names git:
// the repository's keys approved git reset, its hooks that did not run, and the keys it
// kept because no value undoes them; nothing when the repository set none of these.
std::optional<std::string> approved_git_note(const git::ApprovedGit& approved);
// Whether a Bash text names git as a word of its own.
bool text_names_git(std::string_view command);
// The outcome with approved_git_note's lines; none when the git along the context's PATH
// is a program of the project, which no reset reaches.
ShellRunOutcome note_approved_git(ShellRunOutcome outcome, const trust::ProjectTrustPtr& trust,
                                  const tool::ToolContext& context, std::string_view command,
                                  bool (*names_git)(std::string_view) = text_names_git);

// The outcome with `line` ending the stderr of a command that ran.
ShellRunOutcome add_note(ShellRunOutcome outcome, std::string_view line);

// An untrusted project's git overrides in the environment of a command that
// runs unasked, so that every git it starts gets them (a trusted project's,
// safe.bareRepository=explicit alone); for a command the person allowed in an
// untrusted project, the person's own programs in place of the repository's
// (GitConfigReview::approved). The command text stays.
void add_git_guard(const trust::ProjectTrustPtr& trust, const tool::ToolContext& context, platform::EnvMap& env);

}  // namespace orvik::shell_tools

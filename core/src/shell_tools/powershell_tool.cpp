// PowerShellTool: executable discovery, the preamble, and line-streamed output through the shared child run.
#include "shell_tools/powershell_tool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "bash_security/powershell.hpp"
#include "bash_security/powershell_words.hpp"
#include "platform/process.hpp"
#include "platform/program_lookup.hpp"
#include "shell_tools/project_programs.hpp"
#include "shell_tools/shell_run.hpp"
#include "shell_tools/shell_schema.hpp"
#include "util/ascii.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace orvik::shell_tools {

namespace {

// A probe that hangs must not hold every call; it then counts as not answering.
constexpr std::chrono::seconds kProbeLimit{30};

// Skipping profiles keeps startup scripts out of the probe, and the non-interactive switch keeps
// it from waiting at a prompt.
const std::vector<std::string> kProbeArguments = {"-NoProfile", "-NonInteractive", "-Command",
                                                  "$PSVersionTable.PSVersion"};

// The comparison ignores ASCII case, so `Git` and `GIT.EXE` count as well.
bool names_git(const bash_security::PowerShellCommand& command) {
    return util::ascii_iequal(command.name, "git") || util::ascii_iequal(command.name, "git.exe");
}

}  // namespace

// A candidate has to pass the lookup, the resolving of its path and the probe, and failing at one
// of them moves on to the next. A pwsh that hangs therefore costs up to 30 seconds before
// powershell is tried, and the error comes only after both have failed.
Result<std::string> resolve_powershell_executable(const std::filesystem::path& project_root, std::stop_token stop) {
    // A value that is blank or not valid UTF-8 is treated as unset, and the search below runs
    // instead.
    if (const char* path = std::getenv("ORVIK_POWERSHELL_PATH");
        path && util::is_valid_utf8(path) && !util::trim_white_space(path).empty())
        return std::string(path);
    const auto own_path = platform::own_search_path();
    std::vector<std::string> homes;
    if (const char* home = std::getenv("HOME")) homes.emplace_back(home);
    for (const char* candidate : {"pwsh", "powershell"}) {
        // The probe runs unasked: never a program from inside the project.
        const auto found =
            platform::find_program_outside(candidate, {.path = own_path, .project_root = project_root, .homes = homes});
        std::error_code ec;
        // Links are resolved before the probe, so the path that is probed is also the path that is
        // returned.
        const auto real = found ? std::filesystem::canonical(*found, ec) : std::filesystem::path();
        if (!found || ec) continue;
        std::vector<std::string> argv{real.native()};
        argv.insert(argv.end(), kProbeArguments.begin(), kProbeArguments.end());
        // The exit code is not looked at: a probe that starts and ends within the limit counts as
        // an answer. The stop token is passed along so that a cancelled call need not sit out the
        // limit.
        auto probe = platform::run_and_capture(argv, {.timeout = kProbeLimit, .stop = stop});
        if (probe && !probe->timed_out) return real.native();
    }
    return std::unexpected(
        AgentError::tool_execution("PowerShell", "PowerShell executable not found; install pwsh or powershell"));
}

ToolDefinition PowerShellTool::definition() const {
    // A function-local static is built once, on the first call, even when several threads arrive
    // together; each caller gets a copy.
    static const ToolDefinition kDefinition = []() -> ToolDefinition {
        return {"PowerShell",
                "Run a PowerShell command in the current working directory. Prefer Read/Edit/Write/Glob/Grep for file "
                "operations.",
                shell_input_schema()};
    }();
    return kDefinition;
}

// The submodule look comes first, then the analysis, then the guard and home checks, and the first
// to give a reason supplies the question. Unreadable arguments are an error, not a question.
Result<tool::PermissionDecision> PowerShellTool::check_permission(const nlohmann::json& arguments,
                                                                  const tool::ToolContext& context) const {
    auto read = read_shell_arguments(arguments);
    if (!read) return std::unexpected(std::move(read.error()));
    const auto site = analysis_site(context, trust() && trust()->is_trusted());
    // Before the analysis, which asks about every git command with a reason
    // that would not say what this one would look at.
    if (auto reason = git_submodule_reason(trust(), read->command, bash_security::powershell_git_submodule_look))
        return tool::PermissionDecision::ask(review_question("PowerShell", *reason, trust()));
    if (auto reason = bash_security::classify_powershell_command(read->command, site))
        return tool::PermissionDecision::ask(review_question("PowerShell", *reason, trust()));
    // Submodules are taken as entered, because the PowerShell text is not examined for that here
    // as it is for Bash.
    auto guard = git_guard_reason(trust(), context.cwd, true);
    // The guard's reason takes precedence; the home check is made only when there is none.
    if (!guard) guard = home_repository_reason(context.cwd, site.homes);
    // The text is parsed only once there is a reason to ask about git.
    if (guard) {
        auto commands = bash_security::parse_powershell(read->command);
        // One git among several commands is enough. A reason with no git command in the parsed
        // text does not hold the command up.
        if (commands && std::any_of(commands->begin(), commands->end(), names_git))
            return tool::PermissionDecision::ask(review_question("PowerShell", *guard, trust()));
    }
    return tool::PermissionDecision::allow();
}

Result<nlohmann::json> PowerShellTool::execute(nlohmann::json arguments, tool::ToolContext context) const {
    auto read = read_shell_arguments(arguments);
    if (!read) return std::unexpected(std::move(read.error()));
    read->timeout_ms = effective_timeout_ms(*read, context);
    if (context.progress)
        context.progress->send({fmt::format("running PowerShell command with {}ms timeout", read->timeout_ms),
                                std::nullopt,
                                {{"command", read->command}, {"timeout_ms", read->timeout_ms}}});
    // This can start up to two probes before the command itself, and their time is not taken from
    // the command's timeout.
    auto program = resolve_powershell_executable(project_root_of(context), context.stop);
    if (!program) return std::unexpected(std::move(program.error()));
    // The guard has to be in context.env before the run below takes its environment from there.
    add_git_guard(trust(), context, context.env);
    // The preamble ends in a semicolon and a space, so the command follows it as a statement of
    // its own within one -Command text. The permission checks saw the command without the
    // preamble. LineStreams together with the progress sink and the call id makes each output line
    // a progress message.
    ChildRun run{.program = std::move(*program),
                 .arguments = {"-NoProfile", "-NonInteractive", "-Command", std::string(kUtf8Preamble) + read->command},
                 .cwd = context.cwd,
                 .env = context.env,
                 .timeout_ms = read->timeout_ms,
                 .reader = PipeReader::LineStreams,
                 .progress = context.progress,
                 .tool_call_id = context.tool_call_id,
                 .stop = context.stop,
                 .project_root = project_root_of(context),
                 .confined = !context.person_allowed,
                 .project_trusted = trust() && trust()->is_trusted()};
    // PowerShell's own test for a git name is passed in, where the Bash tool relies on the
    // parameter's default.
    auto outcome = note_approved_git(collect_child_output(run), trust(), context, read->command,
                                     bash_security::powershell_text_names_git);
    // What the person allowed runs the project's git where PATH finds that first: the result says so.
    if (context.person_allowed && bash_security::powershell_text_names_git(read->command))
        if (const auto git = project_program("git", context))
            outcome = add_note(std::move(outcome), project_programs_text({*git}));
    // This is the limit after the cap, so a timeout message names the time that was really
    // allowed.
    return finish_shell_run(std::move(outcome), "PowerShell", read->timeout_ms);
}

}  // namespace orvik::shell_tools

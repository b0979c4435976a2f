// BashTool: the analysis decides Allow or Ask; execution is `bash -c` through the shared child run.
#include "shell_tools/bash_tool.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "bash_security/analyzer.hpp"
#include "shell_tools/project_programs.hpp"
#include "shell_tools/shell_run.hpp"
#include "shell_tools/shell_schema.hpp"

namespace orvik::shell_tools {

// Decides whether a bash command may run unasked, then runs it and turns its output into a result.
// check_permission reads the arguments, has analysis_decision settle on allow or ask, and passes
// that through naming_programs, which only adds to a question. review_rule_decision goes over a
// decision that a rule has already made and can turn an allow into a question. execute reads the
// arguments again, finds bash, puts the git guard into its own copy of the environment and hands a
// ChildRun to the shared runner. The steps share one trust object, which may be null.
ToolDefinition BashTool::definition() const {
    static const ToolDefinition kDefinition = []() -> ToolDefinition {
        return {"Bash",
                "Run a bash command in the current working directory. Prefer Read/Edit/Write/Glob/Grep for file "
                "operations.",
                shell_input_schema()};
    }();
    return kDefinition;
}

namespace {

// Whether a program of `programs` is one the untrusted repository ships: no standing allow covers it.
bool ships_program(const std::vector<ProjectProgram>& programs, const trust::ProjectTrustPtr& trust) {
    // False without a trust object or in a trusted project, whatever the programs are. In an
    // untrusted project one tracked program among several is enough, and a program whose index
    // could not be read counts as tracked.
    return trust && !trust->is_trusted() &&
           std::any_of(programs.begin(), programs.end(), [](const ProjectProgram& program) { return program.tracked; });
}

// An asking decision whose question also names the project's programs the command runs.
tool::PermissionDecision naming_programs(tool::PermissionDecision decision, std::string_view command,
                                         const tool::ToolContext& context, const trust::ProjectTrustPtr& trust) {
    // The pointer reaches into the by-value parameter, so the edits below change the very decision
    // that is returned. A decision that is not an Ask goes back as it came.
    auto* ask = std::get_if<tool::PermissionDecision::Ask>(&decision.kind);
    if (!ask) return decision;
    const auto programs = project_programs(command, context);
    if (programs.empty()) return decision;
    ask->reason += "; " + project_programs_text(programs);
    // A program that lies in the project but is not tracked is named in the question without
    // setting this flag.
    ask->past_policy = ships_program(programs, trust);
    return decision;
}

// What the analysis and the git review decide for the command.
tool::PermissionDecision analysis_decision(const std::string& command, const tool::ToolContext& context,
                                           const trust::ProjectTrustPtr& trust) {
    // One site serves both the analysis and, through its homes, the home repository check below,
    // so the two judge by the same home folders.
    const auto site = analysis_site(context, trust && trust->is_trusted());
    // The first check to give a reason ends the function, so each later one sees only commands
    // that the earlier ones passed.
    if (auto reason = bash_security::analyze_bash_command(command, site))
        return tool::PermissionDecision::ask(review_question("shell", *reason, trust));
    if (auto reason = git_submodule_reason(trust, command, bash_security::bash_git_submodule_look))
        return tool::PermissionDecision::ask(review_question("shell", *reason, trust));
    const bool names_git = bash_security::bash_command_name(command) == "git";
    // Asked whether or not there is a trust object: a trusted project does not skip the home
    // repository check.
    if (names_git)
        if (auto home = home_repository_reason(context.cwd, site.homes))
            return tool::PermissionDecision::ask(review_question("shell", *home, trust));
    // Whether the command enters submodules matters only to the guard, so the text is examined for
    // it just when a guard is needed.
    if (trust && trust->git_needs_guard() && names_git) {
        const bool enters = bash_security::git_command_enters_submodules(command);
        if (auto guard = git_guard_reason(trust, context.cwd, enters))
            return tool::PermissionDecision::ask(review_question("shell", *guard, trust));
    }
    return tool::PermissionDecision::allow();
}

}  // namespace

Result<tool::PermissionDecision> BashTool::check_permission(const nlohmann::json& arguments,
                                                            const tool::ToolContext& context) const {
    auto read = read_shell_arguments(arguments);
    if (!read) return std::unexpected(std::move(read.error()));
    return naming_programs(analysis_decision(read->command, context, trust()), read->command, context, trust());
}

// A decision other than an allow only gets the project's programs added to its question.
// Unreadable arguments leave the decision alone, since execute refuses them with an error of its
// own.
tool::PermissionDecision BashTool::review_rule_decision(tool::PermissionDecision ruled,
                                                        const nlohmann::json& arguments,
                                                        const tool::ToolContext& context) const {
    const auto read = read_shell_arguments(arguments);
    if (!read) return ruled;
    if (!ruled.is<tool::PermissionDecision::Allow>())
        return naming_programs(std::move(ruled), read->command, context, trust());
    // The person's own installs (.venv, node_modules) run as the rule says; what the repository ships asks.
    const auto programs = project_programs(read->command, context);
    // For a `pytest` that PATH finds in the project's .venv, an untracked file keeps the rule's
    // allow, while a tracked one in an untrusted project goes on to the question below.
    if (!ships_program(programs, trust())) return ruled;
    auto ask = tool::PermissionDecision::ask(review_question("shell", project_programs_text(programs), trust()));
    // Without this flag it would be an ordinary question, which a rule or policy may answer.
    std::get<tool::PermissionDecision::Ask>(ask.kind).past_policy = true;
    return ask;
}

Result<nlohmann::json> BashTool::execute(nlohmann::json arguments, tool::ToolContext context) const {
    auto read = read_shell_arguments(arguments);
    if (!read) return std::unexpected(std::move(read.error()));
    // Settled before any use, so the progress message, the deadline and the timeout text all give
    // the same number.
    read->timeout_ms = effective_timeout_ms(*read, context);
    if (context.progress)
        context.progress->send({fmt::format("running command with {}ms timeout", read->timeout_ms), std::nullopt,
                                {{"command", read->command}, {"timeout_ms", read->timeout_ms}}});
    // Approved or not, the shell is never the project's own `bin/bash`.
    auto bash = find_shell("bash", context);
    // find_shell gives nothing both when no bash is found outside the project and when its real
    // path cannot be resolved; both end here.
    if (!bash) return std::unexpected(AgentError::tool_execution("Bash", "spawning bash: No such file or directory"));
    // What the person allowed runs the project's programs it names: the result says which.
    const std::string named =
        context.person_allowed ? project_programs_text(project_programs(read->command, context)) : "";
    // Done before the run is built from context.env, so that the child's environment carries these
    // entries.
    add_git_guard(trust(), context, context.env);
    // The command goes in as a single argument after -c, so bash alone splits and expands it. No
    // progress sink is passed on: the message above is the only one sent. A run that the person
    // allowed goes without the sandbox.
    ChildRun run{.program = std::move(*bash),
                 .arguments = {"-c", read->command},
                 .cwd = context.cwd,
                 .env = context.env,
                 .timeout_ms = read->timeout_ms,
                 .reader = PipeReader::WholePipe,
                 .progress = std::nullopt,
                 .tool_call_id = std::nullopt,
                 .stop = context.stop,
                 .project_root = project_root_of(context),
                 .confined = !context.person_allowed,
                 .project_trusted = trust() && trust()->is_trusted()};
    // Both notes are added to stderr before finish_shell_run turns the outcome into a result or an
    // error, so they show up in either.
    auto outcome = note_approved_git(collect_child_output(run), trust(), context, read->command);
    if (!named.empty()) outcome = add_note(std::move(outcome), named);
    return finish_shell_run(std::move(outcome), "Bash", read->timeout_ms);
}

}  // namespace orvik::shell_tools

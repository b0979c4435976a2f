// Shell arguments, the child run with its line streaming, output truncation and the result texts.
#include "shell_tools/shell_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include "bash_security/path_reach.hpp"
#include "bash_security/analyzer.hpp"
#include "config/loader.hpp"
#include "git/guard.hpp"
#include "git/layout.hpp"
#include "git/repository.hpp"
#include "platform/process.hpp"
#include "platform/program_lookup.hpp"
#include "sandbox/sandbox.hpp"
#include "shell_tools/project_programs.hpp"
#include "trust/git_review.hpp"
#include "util/real_path.hpp"
#include "util/truncate.hpp"
#include "util/utf8.hpp"

namespace orvik::shell_tools {

namespace {

// Deadlines past this are treated as none: they would not fit the clock.
constexpr std::uint64_t kLongestDeadlineMs = 1'000'000'000'000ULL;  // about 31 years

// Splits one stream's pieces into lines and reports each as progress.
class LineStreamer {
public:
    // Keeps a reference to the run and the bare pointer to the stream's name, so both must outlive
    // the streamer. collect_child_output creates it on its own stack and uses it only during the
    // capture.
    LineStreamer(const ChildRun& run, const char* stream) : run_(run), stream_(stream) {}

    // Reports each line as soon as its line feed arrives and holds the rest back. Fed "ab" and
    // then "c\nd", it reports "abc\n" and keeps "d" for the next piece or the end of the stream. A
    // returned text is an error; nullopt means carry on.
    std::optional<std::string> feed(std::string_view bytes) {
        if (bytes.empty()) {  // end of stream: a last line without a line feed
            // The buffer is emptied before the report, so a second end-of-stream call has nothing
            // left to send.
            const std::string last = std::exchange(partial_, {});
            return report(last);
        }
        // Only the new bytes are searched: a long line is not scanned again per read.
        const std::size_t searched = partial_.size();
        partial_.append(bytes);
        // Lines are cut from `start`, not from `searched`: the first line found may begin with
        // bytes kept from earlier reads.
        std::size_t start = 0;
        for (std::size_t nl = partial_.find('\n', searched); nl != std::string::npos;
             start = nl + 1, nl = partial_.find('\n', start))
            if (auto error = report(std::string_view(partial_).substr(start, nl + 1 - start))) return error;
        // The reported lines are dropped together after the loop, so the remaining bytes are moved
        // once per piece, not once per line.
        partial_.erase(0, start);
        return std::nullopt;
    }

private:
    // UTF-8 is checked on a whole line because a read can end in the middle of a character.
    // Cutting at a line feed cannot split one, as that byte never occurs inside a multi-byte
    // sequence. The check is made even when there is no progress sink.
    std::optional<std::string> report(std::string_view line) const {
        if (line.empty()) return std::nullopt;
        if (!util::is_valid_utf8(line)) return std::string("stream did not contain valid UTF-8");
        if (run_.progress)
            run_.progress->send({fmt::format("{} update", stream_), run_.tool_call_id,
                                 nlohmann::json{{"output", std::string(line)}, {"stream", stream_}}});
        return std::nullopt;
    }

    const ChildRun& run_;
    const char* stream_;
    // Bytes after the last line feed seen. Between successful calls it holds no line feed, which
    // is what lets feed search only the new bytes.
    std::string partial_;
};

}  // namespace

// Permission checks and execution both read through here, so they agree on the command and on what
// is refused. A missing or non-string command is an error, while a timeout_ms that is negative,
// fractional or not a number is passed over and the struct's own default stays.
Result<ShellArguments> read_shell_arguments(const nlohmann::json& arguments) {
    const auto command = arguments.is_object() ? arguments.find("command") : arguments.end();
    if (!arguments.is_object() || command == arguments.end() || !command->is_string())
        return std::unexpected(AgentError::validation(fmt::format("missing string `{}`", "command")));
    ShellArguments out{command->get<std::string>()};
    // The shell would run only the text before the NUL, not the command that was judged and shown.
    if (out.command.find('\0') != std::string::npos)
        return std::unexpected(AgentError::validation("command contains a NUL character"));
    if (auto timeout = arguments.find("timeout_ms"); timeout != arguments.end()) {
        // Zero is raised to 1, so a given timeout is at least one millisecond.
        if (timeout->is_number_unsigned())
            out.timeout_ms = std::max<std::uint64_t>(timeout->get<std::uint64_t>(), 1);
        else if (timeout->is_number_integer() && timeout->get<std::int64_t>() >= 0)
            out.timeout_ms = std::max<std::uint64_t>(static_cast<std::uint64_t>(timeout->get<std::int64_t>()), 1);
    }
    return out;
}

// The context's own root wins, then the one found by searching from the working directory, then
// the working directory itself, so callers have a folder to judge by even outside a recognised
// project.
std::filesystem::path project_root_of(const tool::ToolContext& context) {
    if (!context.project_root.empty()) return context.project_root;
    return config::find_project_root(context.cwd).value_or(context.cwd);
}

// Built from the same kinds of fields that collect_child_output uses for a confined run: working
// directory, root, environment and trust.
bash_security::CommandSite analysis_site(const tool::ToolContext& context, bool project_trusted) {
    return bash_security::command_site(
        sandbox::SandboxSite{context.cwd, project_root_of(context), context.env, project_trusted});
}

std::optional<std::string> find_shell(std::string_view name, const tool::ToolContext& context) {
    // Stays unset when the context has no PATH, which keeps that case apart from a PATH that is
    // set but empty.
    std::optional<std::string> path;
    if (auto it = context.env.find("PATH"); it != context.env.end()) path = it->second;
    // The homes the analysis judges a program's folder by.
    auto homes = bash_security::command_site(context.cwd, context.env).homes;
    const auto found = platform::find_program_outside(
        name, {.path = std::move(path), .project_root = project_root_of(context), .homes = std::move(homes)});
    std::error_code ec;
    // By its real path: bwrap looks nothing up, and a folder the sandbox lays afresh (/run) cannot hide it.
    const auto real = found ? std::filesystem::canonical(*found, ec) : std::filesystem::path();
    // A program that was not found and one whose real path cannot be resolved look the same to the
    // caller.
    if (!found || ec) return std::nullopt;
    return real.native();
}

// Without approval a longer request is cut to the cap, while a shorter one keeps its own value.
// With approval the request stands as read.
std::uint64_t effective_timeout_ms(const ShellArguments& arguments, const tool::ToolContext& context) {
    if (context.approved) return arguments.timeout_ms;
    return std::min(arguments.timeout_ms, kUnapprovedTimeoutMs);
}

// Runs the child and sorts what happened into three outcomes: Failed when the capture itself gives
// an error, TimedOut, and Exited with whatever code the child returned. Judging that code is left
// to finish_shell_run, so a note can still be added in between.
ShellRunOutcome collect_child_output(const ChildRun& run) {
    std::vector<std::string> argv{run.program};
    argv.insert(argv.end(), run.arguments.begin(), run.arguments.end());
    // Filled only for a confined run; whether it is set picks the runner below.
    std::optional<sandbox::SandboxSite> site;
    if (run.confined) {
        std::filesystem::path root = run.project_root;
        // The same fallback as project_root_of, for a run that carries no root.
        if (root.empty()) root = config::find_project_root(run.cwd).value_or(run.cwd);
        site = sandbox::SandboxSite{run.cwd, std::move(root), run.env, run.project_trusted};
    }
    platform::CaptureOptions options{.cwd = run.cwd, .env = run.env, .stop = run.stop};
    // The capture lasts until the output pipes close, not just until the shell exits, so a
    // background process that holds them open is waited for. This is how a run can time out after
    // its shell has already finished.
    options.until_output_closes = true;
    options.max_kept_bytes = kKeptOutputBytes;
    // A longer limit leaves options.timeout unset: 1'000'000'000'000 ms still sets a deadline, one
    // millisecond more sets none. The test also comes before the conversion, as
    // std::chrono::milliseconds counts in a signed type that could not hold the largest unsigned
    // values.
    if (run.timeout_ms <= kLongestDeadlineMs) options.timeout = std::chrono::milliseconds(run.timeout_ms);

    // One streamer per stream, so that half a line of stdout is never joined to stderr text. They
    // are declared outside the `if` because the callback holds them by reference and is called
    // during the capture further down.
    LineStreamer out_lines(run, "stdout"), err_lines(run, "stderr");
    if (run.reader == PipeReader::LineStreams)
        options.on_output = [&](int stream, std::string_view bytes) {
            return (stream == 1 ? out_lines : err_lines).feed(bytes);
        };

    auto captured = site ? sandbox::run_confined(argv, *site, options) : platform::run_and_capture(argv, options);
    if (!captured) return {ShellRunOutcome::Failed{std::move(captured.error().message)}};
    if (captured->timed_out) {
        // Set only when the shell had exited before the deadline. finish_shell_run takes its
        // presence as the sign that another process kept the output open.
        std::optional<int> code;
        if (captured->exited_before_timeout) code = captured->exit_code;
        return {ShellRunOutcome::TimedOut{code, std::move(captured->stdout_data), std::move(captured->stderr_data)}};
    }
    return {ShellRunOutcome::Exited{captured->exit_code, std::move(captured->stdout_data),
                                    std::move(captured->stderr_data)}};
}

// Only exit code 0 gives a JSON result; a timeout, a failed start and any other code become errors
// under the tool's name. timeout_ms is used just for the message, so it should be the limit that
// the run was given.
Result<nlohmann::json> finish_shell_run(ShellRunOutcome outcome, std::string_view tool_name,
                                        std::uint64_t timeout_ms) {
    const std::string tool(tool_name);
    if (auto* timed_out = std::get_if<ShellRunOutcome::TimedOut>(&outcome.kind)) {
        std::string message = fmt::format("Command timed out after {}ms", timeout_ms);
        if (timed_out->exit_code)
            message += fmt::format(" (the shell had exited with code {}; a process it started kept its output open)",
                                   *timed_out->exit_code);
        // A timeout with no output and no exit code stays a one-line message. A known exit code
        // brings in both sections even when they are empty.
        if (timed_out->exit_code || !timed_out->stdout_bytes.empty() || !timed_out->stderr_bytes.empty())
            message += fmt::format("\nstdout:\n{}\nstderr:\n{}",
                                   truncate_output(util::from_utf8_lossy(timed_out->stdout_bytes)),
                                   truncate_output(util::from_utf8_lossy(timed_out->stderr_bytes)));
        return std::unexpected(AgentError::tool_execution(tool, std::move(message)));
    }
    if (auto* failed = std::get_if<ShellRunOutcome::Failed>(&outcome.kind))
        return std::unexpected(AgentError::tool_execution(tool, std::move(failed->error)));
    auto& exited = std::get<ShellRunOutcome::Exited>(outcome.kind);
    // Bytes are made valid UTF-8 before anything else, because nlohmann::json by default throws
    // when it serialises a string that is not.
    const std::string out = truncate_output(util::from_utf8_lossy(exited.stdout_bytes));
    const std::string err = truncate_output(util::from_utf8_lossy(exited.stderr_bytes));
    // The error carries only a message, so both streams are written into it; otherwise the reader
    // would lose what the command printed.
    if (exited.exit_code != 0)
        return std::unexpected(AgentError::tool_execution(
            tool, fmt::format("Command failed with exit code {}\nstdout:\n{}\nstderr:\n{}", exited.exit_code, out, err)));
    return nlohmann::json{{"status", 0}, {"stderr", err}, {"stdout", out}, {"success", true}};
}

namespace {

std::string joined(const std::vector<std::string>& keys) {
    std::string names;
    for (const auto& key : keys) names += (names.empty() ? "" : ", ") + key;
    return names;
}

// git_guard_reason returns this text and review_question searches for it, so both must build it
// here: a second wording would make the question say the same thing twice.
std::string unsettled_keys_reason(const std::vector<std::string>& keys) {
    return "the untrusted project's git configuration sets what orvik cannot override: " + joined(keys);
}

}  // namespace

// Puts the question together from up to three parts: the reason, the keys that cannot be
// overridden, and the keys an approved run keeps. Without a trust object only the first part is
// there.
std::string review_question(std::string_view shell, std::string_view reason, const trust::ProjectTrustPtr& trust) {
    std::string question = fmt::format("{} command needs review: {}", shell, reason);
    if (!trust) return question;
    const auto keys = trust->git_unsettled_keys();
    if (!keys.empty()) {
        const auto unsettled = unsettled_keys_reason(keys);
        // The reason may itself be the unsettled-keys text from git_guard_reason, in which case it
        // is not added again.
        if (reason.find(unsettled) == std::string_view::npos)
            question += "; approved, any git it runs keeps them: " + unsettled;
    }
    // The kept keys the line above does not name already.
    std::vector<std::string> kept;
    // With unsettled keys {a} and kept keys {a, b}, only b is collected here, since a is already
    // named.
    if (const auto approved = trust->git_approved())
        for (const auto& key : approved->kept)
            if (std::find(keys.begin(), keys.end(), key) == keys.end()) kept.push_back(key);
    if (!kept.empty())
        question += fmt::format("; approved, any git it runs keeps the repository's {}: no value undoes them",
                                joined(kept));
    return question;
}

// Returns the first reason that applies, or nothing when no guard is needed. The earlier checks
// concern the project as a whole; only the last depends on the working directory and on whether
// submodules are entered.
std::optional<std::string> git_guard_reason(const trust::ProjectTrustPtr& trust, const std::filesystem::path& cwd,
                                            bool enters_submodules) {
    if (!trust || !trust->git_needs_guard()) return std::nullopt;
    if (!trust->git_reads_outside().empty()) return std::string("git reads outside the project");
    // Keys no override neutralises, or overrides that cannot cover every key, leave git unsafe to run at all.
    if (const auto keys = trust->git_unsettled_keys(); !keys.empty()) return unsettled_keys_reason(keys);
    // The overrides reach git through its environment, so they are of no use to a git that does
    // not read configuration from there.
    if (!trust->git_may_run() || !git::reads_config_from_environment())
        return std::string("git would run programs named in the untrusted project's git configuration");
    // May still be empty, which means there is no reason to ask.
    return trust->git_repository_reason(cwd, enters_submodules);
}

// Compares each home, as given and by its real path, with the tree that the repository belongs to.
// Nothing is returned outside a checkout.
std::optional<std::string> home_repository_reason(const std::filesystem::path& cwd,
                                                  const std::vector<std::string>& homes) {
    const auto checkout = git::find_checkout(cwd);
    // The tree is taken to be the folder above the common directory, which holds only when that
    // directory is called `.git`. Other layouts are passed over.
    if (!checkout || !checkout->common_dir || checkout->common_dir->filename() != ".git") return std::nullopt;
    // The common directory is shared by linked worktrees, so one of those leads back to the main
    // tree: /home/me/.git gives /home/me, wherever the linked worktree itself lies.
    const std::string tree = checkout->common_dir->parent_path().native();
    for (const auto& home : homes) {
        std::error_code ec;
        const auto real = std::filesystem::weakly_canonical(home, ec);
        // Both forms are tried because a home may be reached through a link; when it cannot be
        // resolved, the given form simply stands in for both. A relative path or a bare `/` is
        // never taken as a home.
        for (const auto& form : {home, ec ? home : real.native()})
            if (form.starts_with('/') && form != "/" && util::is_within(util::lexically_normal(form), tree))
                return std::string("the repository is your home's");
    }
    return std::nullopt;
}

// Looks for `git` as a word of its own without parsing the command. `/usr/bin/git` and `(git)`
// count, while `digit`, `.gitignore` and `git-lfs` do not. A mere mention counts too, as in `echo
// git`.
bool text_names_git(std::string_view command) {
    for (auto at = command.find("git"); at != std::string_view::npos; at = command.find("git", at + 1)) {
        // The cast is needed because std::isalnum is undefined for negative values, which bytes
        // above 127 have where char is signed.
        auto is_word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'; };
        const bool starts = at == 0 || !is_word(command[at - 1]);
        const bool ends = at + 3 == command.size() || !is_word(command[at + 3]);
        if (starts && ends) return true;
    }
    return false;
}

// Adds the note only for a run in an untrusted project that the person allowed and whose text
// names git, and only if something was reset, kept or held back. In the other cases the outcome
// passes through unchanged.
ShellRunOutcome note_approved_git(ShellRunOutcome outcome, const trust::ProjectTrustPtr& trust,
                                  const tool::ToolContext& context, std::string_view command,
                                  bool (*names_git)(std::string_view)) {
    if (!trust || trust->is_trusted() || !context.person_allowed || !names_git(command)) return outcome;
    // The project's own git reads what it likes: nothing of the reset is true of it (its result names it).
    if (project_program("git", context)) return outcome;
    const auto approved = trust->git_approved();
    const auto text = approved ? approved_git_note(*approved) : std::nullopt;
    if (!text) return outcome;
    return add_note(std::move(outcome), *text);
}

// Gives the note a line of its own at the end of stderr: "warn" with the note "x" becomes
// "warn\nx\n". A Failed outcome has no stderr and is returned as it is.
ShellRunOutcome add_note(ShellRunOutcome outcome, std::string_view line) {
    auto note = [&](std::string& stderr_bytes) {
        if (!stderr_bytes.empty() && stderr_bytes.back() != '\n') stderr_bytes += '\n';
        stderr_bytes += line;
        stderr_bytes += '\n';
    };
    if (auto* exited = std::get_if<ShellRunOutcome::Exited>(&outcome.kind)) note(exited->stderr_bytes);
    if (auto* timed_out = std::get_if<ShellRunOutcome::TimedOut>(&outcome.kind)) note(timed_out->stderr_bytes);
    return outcome;
}

// Makes at most two lines, the first for what was reset and the hooks, the second for what stayed.
// With reset {a}, hooks set and kept {b, c}, they read "the repository's a was reset and its hooks
// did not run: project not trusted" and "the repository's b, c stayed: git has no value that
// undoes them".
std::optional<std::string> approved_git_note(const git::ApprovedGit& approved) {
    std::vector<std::string> lines;
    if (!approved.reset.empty())
        lines.push_back(fmt::format("the repository's {} {} reset{}: project not trusted", joined(approved.reset),
                                    approved.reset.size() == 1 ? "was" : "were",
                                    approved.hooks ? " and its hooks did not run" : ""));
    else if (approved.hooks)
        lines.emplace_back("the repository's hooks did not run: project not trusted");
    if (!approved.kept.empty())
        lines.push_back(fmt::format("the repository's {} stayed: git has no value that undoes {}", joined(approved.kept),
                                    approved.kept.size() == 1 ? "it" : "them"));
    if (lines.empty()) return std::nullopt;
    // No line feed is put at the end, since add_note supplies it.
    std::string out = lines.front();
    for (std::size_t i = 1; i < lines.size(); ++i) out += '\n' + lines[i];
    return out;
}

// look_of reads the text by the rules of one shell, which lets the Bash and PowerShell tools share
// the checks. It is called only when the project needs a guard.
std::optional<std::string> git_submodule_reason(const trust::ProjectTrustPtr& trust, std::string_view command,
                                                GitSubmoduleLookOf look_of) {
    if (!trust || !trust->git_needs_guard()) return std::nullopt;
    const auto look = look_of(command);
    // Comes first because the answers below rest on words that could be read.
    if (look.words_unknown) return std::string("the command could pass git options that cannot be told from its text");
    if (look.shows_changes) return std::string("git would show changes inside submodules of the untrusted project");
    if (look.describes_work_tree) {
        // A describe goes through without a question only when the repository is known, its index
        // was read and all its gitlinks are named. A repository that is not available is treated
        // like one with an unnamed gitlink.
        const auto repository = trust->git_repository();
        if (repository && repository->index_unread)
            return std::string("git describe would look into gitlinks of an index orvik could not read");
        if (!repository || !repository->all_gitlinks_named)
            return std::string("git describe would look into a gitlink that .gitmodules does not name");
    }
    return std::nullopt;
}

// Changes `env` in place, so it has to run before the child's environment is taken from it.
// Without a trust object nothing is added; a run the person allowed gets the approved overrides,
// and any other gets the guard.
void add_git_guard(const trust::ProjectTrustPtr& trust, const tool::ToolContext& context, platform::EnvMap& env) {
    if (!trust) return;
    if (context.person_allowed) {
        // The person approved a command, not the untrusted repository's programs:
        // its git runs the person's own (a trusted project's runs as it is).
        if (const auto approved = trust->git_approved()) {
            // In a repository other than the reviewed one (a clone inside the project, which the
            // question named), git runs that one's configuration: its own review says what to reset.
            if (trust->git_repository_reason(context.cwd, false))
                if (const auto top = git::find_repository_top(context.cwd))
                    git::add_overrides_to_environment(env, trust::review_git_config(*top, env).approved.overrides);
            // Added as well as the other repository's overrides, not instead of them. That review
            // above is handed `env` before these entries are in it.
            git::add_overrides_to_environment(env, approved->overrides);
            // A folder of the project laid out as a git directory is used only when named, as unasked.
            git::add_repository_discovery_to_environment(env);
        }
        // Leaves even when there were no approved overrides to add, so the guard for unasked runs
        // is never put on a run that the person allowed.
        return;
    }
    // Without a guard the repository discovery settings are still added, so an unasked run in a
    // project with a trust object gets at least those.
    if (const auto guard = trust->git_guard()) guard->add_to_environment(env);
    else git::add_repository_discovery_to_environment(env);
}

}  // namespace orvik::shell_tools

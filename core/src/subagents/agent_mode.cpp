// Agent mode: resolving the call, the child's configuration, tools and prompt, and the child's turn with its progress.
#include "subagents/agent_mode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>

#include "runtime/child_usage.hpp"
#include "runtime/session.hpp"
#include "runtime/turn.hpp"
#include "subagents/background_run.hpp"
#include "subagents/subagent_tool.hpp"
#include "sandbox/sandbox.hpp"
#include "shell_tools/shell_tool.hpp"
#include "subagents/worktree.hpp"
#include "trust/git_review.hpp"
#include "trust/project_trust.hpp"
#include "util/truncate.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace orvik::subagents {

namespace {

constexpr std::string_view kLearningSection =
    "# Subagent Learning\n"
    "Use available memory tools to read relevant memory before relying on assumptions when the delegated task "
    "references prior project behavior, user preferences, recurring commands, or known workflows.\n"
    "When the task reveals a durable preference, reusable command, workflow, project fact, or non-obvious "
    "implementation pattern, include a `Reusable learning` section in the final answer with concise "
    "memory-worthy notes.\n"
    "Do not write noisy memory for one-off observations. Prefer exact file paths, commands, failure modes, and "
    "verification evidence.";

constexpr std::string_view kOutputContract =
    "# Subagent Output Contract\n"
    "Return only the delegated result. Include: outcome, key files or commands, verification performed, blockers "
    "or uncertainty, and any `Reusable learning` notes.\n"
    "Keep results compact so the parent agent can merge your findings without losing context.";

// A clock set before 1970 gives a negative count, which would wrap to a huge unsigned number, so
// it reads as 0.
std::uint64_t unix_nanos_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

// Ids name task records and worktrees, so two calls in the same nanosecond must still differ.
std::uint64_t unique_nanos() {
    static std::atomic<std::uint64_t> last{0};
    const std::uint64_t now = unix_nanos_now();
    std::uint64_t previous = last.load(std::memory_order_relaxed);
    std::uint64_t next = 0;
    // If the clock hasn't moved past the last value, the next one is one higher: with last 100 and
    // now 100 the result is 101. When another thread gets in between, the failed exchange reloads
    // `previous` and the loop computes again, so no two calls in this process return the same
    // number. Relaxed order is enough because no other data depends on this value.
    do {
        next = std::max(now, previous + 1);
    } while (!last.compare_exchange_weak(previous, next, std::memory_order_relaxed));
    return next;
}

// Null when the arguments aren't an object, the key is missing or its value isn't a string, so a
// wrongly typed optional argument falls back to its default like a missing one. The pointer looks
// into `arguments` and must not outlive it.
const std::string* string_member(const nlohmann::json& arguments, const char* key) {
    if (!arguments.is_object()) return nullptr;
    auto found = arguments.find(key);
    if (found == arguments.end() || !found->is_string()) return nullptr;
    return found->get_ptr<const std::string*>();
}

// The JSON library keeps signed and unsigned integers apart, so a non-negative signed value needs
// its own branch. Negative numbers, fractions and strings such as "5" count as not given.
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& arguments, const char* key) {
    if (!arguments.is_object()) return std::nullopt;
    auto found = arguments.find(key);
    if (found == arguments.end()) return std::nullopt;
    if (found->is_number_unsigned()) return found->get<std::uint64_t>();
    if (found->is_number_integer() && found->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(found->get<std::int64_t>());
    return std::nullopt;
}

nlohmann::json optional_text(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// An untrusted project's child judges git in its worktree by that worktree's own
// review, taken before its first git; the main checkout's would answer for another folder.
void use_worktree_trust(ChildRun& run, const std::filesystem::path& worktree) {
    auto trust = trust::worktree_trust(run.config.project_trust, worktree, run.context.env);
    if (trust == run.config.project_trust) return;
    // Binding comes before the move below, after which `trust` can't be relied on; the tools and
    // the config must end up with the same one.
    shell_tools::bind_shell_tools(run.tools, trust);
    run.config.project_trust = std::move(trust);
}

}  // namespace

// Lowers ASCII letters, keeps digits and puts one underscore for each other decoded character,
// however many bytes it has: `p:Explore` becomes `p_explore`. Different types can share a slug, so
// ids rely on the number that subagent_agent_id adds.
std::string agent_type_slug(std::string_view agent_type) {
    std::string slug;
    for (std::size_t i = 0; i < agent_type.size();) {
        const auto step = util::decode_utf8(agent_type, i);
        const char32_t c = step.code_point;
        if (step.valid && c >= U'A' && c <= U'Z') slug += static_cast<char>(c - U'A' + U'a');
        else if (step.valid && ((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9'))) slug += static_cast<char>(c);
        else slug += '_';
        i += step.length;
    }
    return slug;
}

std::string subagent_agent_id(std::string_view agent_type) {
    return fmt::format("agent_{}_{}", agent_type_slug(agent_type), unique_nanos());
}

// The call's own number wins over the definition's, a 0 from either counts as 1, and the user's
// limit caps the result. With 50 asked, 10 defined and a user limit of 20, the child gets 20; with
// only a user limit, it gets that. Nullopt means no limit was given anywhere, and
// child_agent_config then leaves the config's value alone.
std::optional<std::uint64_t> child_max_iterations(std::optional<std::uint64_t> asked,
                                                  std::optional<std::uint64_t> definition,
                                                  std::optional<std::uint64_t> user_limit) {
    auto limit = asked ? asked : definition;
    if (limit && *limit == 0) limit = 1;
    // Only the command line or the configuration sets the parent's limit: a child may not outrun it.
    if (user_limit) limit = limit ? std::min(*limit, *user_limit) : *user_limit;
    return limit;
}

void add_allowed_tool_name(std::vector<std::string>& names, std::string_view name) {
    // An empty list already allows every tool; adding one name would narrow it to that tool alone.
    if (names.empty()) return;
    if (std::ranges::find(names, "*") != names.end() || std::ranges::find(names, name) != names.end()) return;
    names.emplace_back(name);
}

// Works on a copy of the definition's list. The prompt sections tell the child to use the Skill
// and memory tools, so a restricted list needs their names: Explore's six tools become ten. The
// general-purpose type, which holds `*`, stays as it is.
tool::ToolRegistry subagent_tool_set(const tool::ToolRegistry& snapshot, const AgentDefinition& definition) {
    std::vector<std::string> allow = definition.tools;
    if (!definition.skills.empty()) add_allowed_tool_name(allow, "Skill");
    for (std::string_view memory_tool : {"MemoryRead", "MemoryGrep", "MemoryWrite"}) add_allowed_tool_name(allow, memory_tool);
    return snapshot.filtered(allow, definition.disallowed_tools);
}

std::string subagent_prompt_sections(const AgentDefinition& definition, std::string_view system_prompt) {
    std::string prompt(util::trim_white_space(system_prompt));
    if (!definition.skills.empty()) {
        std::string skills;
        for (const auto& skill : definition.skills) skills += (skills.empty() ? "" : ", ") + skill;
        prompt += fmt::format(
            "\n\n# Subagent Skills\nDeclared skills: {}.\nBefore doing substantive work, call the Skill tool once "
            "for each declared skill that applies to this task. If a declared skill is unavailable, continue with "
            "the best local approach and mention the missing skill in your final result.",
            skills);
    }
    prompt += "\n\n";
    prompt += kLearningSection;
    prompt += "\n\n";
    prompt += kOutputContract;
    return prompt;
}

// Turns three kinds of turn event into a progress text and its JSON data; the rest give nullopt
// and send nothing. Each record carries the agent's id and type, so updates from several children
// can be told apart.
std::optional<std::pair<std::string, nlohmann::json>> subagent_progress_event(const runtime::TurnEvent& event,
                                                                               std::string_view agent_id,
                                                                               std::string_view agent_type) {
    nlohmann::json data = {{"kind", "subagent"}, {"agent_id", agent_id}, {"agent_type", agent_type}};
    if (const auto* request = std::get_if<runtime::event::ProviderRequest>(&event)) {
        data["event"] = "provider_request";
        data["iteration"] = request->iteration;
        return std::pair{fmt::format("subagent provider request iteration {}", request->iteration), std::move(data)};
    }
    if (const auto* call = std::get_if<runtime::event::ToolCall>(&event)) {
        data["event"] = "tool_call";
        data["tool_call_id"] = call->tool_call_id;
        data["name"] = call->name;
        data["detail"] = call->detail;
        return std::pair{fmt::format("subagent tool call {}", call->name), std::move(data)};
    }
    if (const auto* finished = std::get_if<runtime::event::TurnFinished>(&event)) {
        const auto reason = stop_reason_name(finished->stop_reason);
        data["event"] = "finished";
        data["stop_reason"] = reason;
        return std::pair{fmt::format("subagent finished with {}", reason), std::move(data)};
    }
    return std::nullopt;
}

// `config` is the child's own copy, so clearing the session store, prompt assembly and approval
// handler leaves the parent's in place. The folders come from the context, which already points at
// the worktree when there is one.
runtime::AgentConfig child_agent_config(runtime::AgentConfig config, const tool::ToolContext& context,
                                        std::string system_prompt, std::optional<std::uint64_t> max_iterations) {
    config.cwd = context.cwd;
    config.project_root = context.project_root;
    config.env = context.env;
    config.session_store = nullptr;
    config.system_prompt = std::move(system_prompt);
    config.prompt_assembly = nullptr;
    config.approval_handler = nullptr;
    if (max_iterations) config.max_iterations = *max_iterations;
    return config;
}

// Takes the run by value and moves its config, prompt and task out. It creates the session, drains
// the turn's events, then reads the answer from the session's messages once the stream is gone.
Result<ChildRunOutcome> run_child_session(ChildRun run) {
    auto session = runtime::AgentSession::create(
        child_agent_config(std::move(run.config), run.context, std::move(run.system_prompt), run.max_iterations));
    if (!session) return std::unexpected(std::move(session.error()));

    ChildRunOutcome outcome;
    outcome.session_id = session->session_id;
    {
        auto stream = runtime::run_turn_stream(*session, subagent_tool_set(run.tools, run.definition), run.provider,
                                               std::move(run.task), runtime::closed_input_queue());
        // Declared after the stream, so it is destroyed first: its destructor waits for a callback
        // running on another thread, which therefore never touches a dead stream. If stop was
        // already requested, the callback runs right here.
        std::stop_callback interrupt(run.stop, [&stream] { stream->interrupt(); });
        while (auto item = stream->next()) {
            if (!*item) return std::unexpected(std::move(item->error()));
            // Usage is added as it arrives, so what was spent before a failure or a cancel is
            // still counted.
            if (const auto* spent = std::get_if<runtime::event::ProviderUsage>(&**item); spent && run.usage) {
                run.usage->add(spent->model, *spent);
            }
            if (auto progress = subagent_progress_event(**item, run.agent_id, run.definition.name);
                progress && run.context.progress) {
                run.context.progress->send(
                    tool::ToolProgressUpdate{std::move(progress->first), run.context.tool_call_id, std::move(progress->second)});
            }
            ++outcome.event_count;
        }
    }
    // An interrupted turn just stops; nothing of it counts as an answer.
    if (run.stop.stop_requested()) return std::unexpected(AgentError::cancelled());

    // Searching from the back finds the last assistant message. If it has no text, the answer is
    // empty; earlier ones aren't tried.
    for (auto it = session->messages.rbegin(); it != session->messages.rend(); ++it) {
        if (it->role != Role::Assistant) continue;
        outcome.final_text = it->text();
        break;
    }
    for (const auto& message : session->messages)
        for (const auto& block : message.blocks) outcome.tool_call_count += std::holds_alternative<ToolCall>(block);
    // The limit counts characters, not bytes, and a text of exactly kFinalTextChars isn't cut. The
    // flag is set before the cut, since afterwards the length no longer shows it.
    outcome.final_text_truncated = util::count_chars(outcome.final_text) > kFinalTextChars;
    if (outcome.final_text_truncated) outcome.final_text = std::string(util::truncate_chars(outcome.final_text, kFinalTextChars));
    return outcome;
}

// Takes the texts and the iteration count from the call first and the definition second, then
// prepares an optional worktree and either launches the child in the background or runs it to its
// end here. Prompt and type are checked before the worktree step, so a missing prompt or an
// unknown type creates nothing.
Result<nlohmann::json> run_agent_mode_subagent(const SubagentTool& tool, const tool::ToolContext& context,
                                               const nlohmann::json& arguments) {
    const std::string* prompt = string_member(arguments, "prompt");
    if (!prompt) return std::unexpected(AgentError::validation("missing string `prompt`"));
    const std::string* type_argument = string_member(arguments, "subagent_type");
    // A type that is missing or not a string means general-purpose; a string that matches no name
    // exactly is an error.
    const std::string agent_type = type_argument ? *type_argument : "general-purpose";
    const AgentDefinition* definition = tool.agents().find(agent_type);
    if (!definition) return std::unexpected(AgentError::validation(fmt::format("unknown subagent_type `{}`", agent_type)));

    const std::string* description_argument = string_member(arguments, "description");
    const std::string description = description_argument ? *description_argument : definition->description;
    const std::string agent_id = subagent_agent_id(agent_type);
    const std::string* prompt_argument = string_member(arguments, "system_prompt");
    const std::string system_prompt = prompt_argument ? *prompt_argument : definition->system_prompt;
    auto max_iterations = child_max_iterations(non_negative_integer(arguments, "max_iterations"),
                                               definition->max_iterations, tool.config().max_iterations);
    std::string task = definition->initial_prompt ? fmt::format("{}\n\n{}", *definition->initial_prompt, *prompt) : *prompt;

    std::optional<std::filesystem::path> worktree;
    // Only the call decides: the definition's own isolation isn't read here. Another string, or a
    // value that isn't a string, means no worktree.
    if (const std::string* isolation = string_member(arguments, "isolation"); isolation && *isolation == "worktree") {
        const auto& trust = *tool.config().project_trust;
        GitRunOptions git{.env = context.env, .guard = {}, .may_run = trust.git_may_run(), .stop = context.stop};
        if (const auto guard = trust.git_guard()) git.guard = *guard;
        // An untrusted project's checkout runs its attributes and hooks: made confined.
        if (!trust.is_trusted()) git.sandbox = &sandbox::Sandbox::here();
        git.project_root = context.project_root;
        git.person_allowed = context.person_allowed;
        auto created = create_subagent_worktree(context.cwd, agent_id, git);
        if (!created) return std::unexpected(std::move(created.error()));
        worktree = std::move(*created);
    }
    std::optional<std::string> worktree_text;
    // JSON text must be UTF-8 while a path may hold other bytes, so the path is converted with
    // losses for the reply.
    if (worktree) worktree_text = util::from_utf8_lossy(worktree->string());

    // A copy, so pointing the child at the worktree doesn't change the caller's context. Both
    // folders change together, and child_agent_config hands them to the session.
    tool::ToolContext child_context = context;
    if (worktree) child_context.cwd = child_context.project_root = *worktree;
    ChildRun run{tool.config().clone(), *definition,     max_iterations, tool.tools(),
                 std::move(task),       system_prompt,   tool.provider(), agent_id,
                 std::move(child_context), context.stop, tool.config().child_usage};
    // Must come after `run` is built, as it can rebind the tools and replace the trust inside it,
    // and before either way of starting the child.
    if (worktree) use_worktree_trust(run, *worktree);

    // Only the JSON value true counts; with the string "true" or the number 1 the child runs in
    // the foreground.
    const bool background = arguments.is_object() && arguments.contains("run_in_background") &&
                            arguments["run_in_background"] == true;
    if (background) {
        if (!tool.config().task_manager)
            return std::unexpected(AgentError::validation("run_in_background requires AgentConfig.task_manager"));
        return launch_background_subagent(tool, std::move(run), description, *prompt, worktree_text);
    }

    run.system_prompt = subagent_prompt_sections(*definition, system_prompt);
    auto outcome = run_child_session(std::move(run));
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    // `status` is fixed, because failures and cancellation have already returned above.
    return nlohmann::json{
        {"agent_id", agent_id},
        {"agent_type", definition->name},
        {"description", description},
        {"status", "completed"},
        {"session_id", outcome->session_id},
        {"final_text", outcome->final_text},
        {"final_text_truncated", outcome->final_text_truncated},
        {"event_count", outcome->event_count},
        {"tool_call_count", outcome->tool_call_count},
        {"worktree_path", optional_text(worktree_text)},
    };
}

}  // namespace orvik::subagents

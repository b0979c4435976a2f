// Launching a background child and recording how it ended.
#include "subagents/background_run.hpp"

#include <nlohmann/json.hpp>

#include "async/task_set.hpp"
#include "subagents/subagent_tool.hpp"
#include "tasks/task_manager.hpp"
#include "trace/trace.hpp"

namespace orvik::subagents {

namespace {

constexpr std::string_view kTarget = "orvik_agent::subagent";

void warn_on_write_failure(const tasks::WriteWarning& warning) {
    if (warning) trace::warn(kTarget, "failed to write subagent task", {{"error", *warning}});
}

}  // namespace

nlohmann::json launch_background_subagent(const SubagentTool& tool, ChildRun run, const std::string& description,
                                          const std::string& prompt, const std::optional<std::string>& worktree_text) {
    auto tasks = tool.config().task_manager;
    const std::string agent_id = run.agent_id;
    const std::string agent_type = run.definition.name;
    async::CancellationToken token;

    tasks::Task task;
    task.id = agent_id;
    task.subject = description;
    task.description = prompt;
    task.status = tasks::TaskStatus::InProgress;
    task.kind = "subagent";
    task.agent_id = agent_id;
    task.agent_type = agent_type;
    task.worktree_path = worktree_text;
    warn_on_write_failure(tasks->insert(std::move(task)));
    tasks->register_cancel_handle(agent_id, token);

    const bool started = tool.background_runs().spawn(
        [run = std::move(run), token, tasks](std::stop_token closing) mutable {
            // The program closing (the tool going away) ends the child like task_stop does.
            std::stop_callback cancel_on_close(closing, [token] { token.cancel(); });
            run_background_subagent(std::move(run), token, std::move(tasks));
        });
    if (!started) {
        warn_on_write_failure(tasks->cancel(agent_id, "cancelled"));
        tasks->remove_cancel_handle(agent_id);
    }

    return nlohmann::json{
        {"agent_id", agent_id},
        {"task_id", agent_id},
        {"agent_type", agent_type},
        {"description", description},
        {"status", "async_launched"},
        {"worktree_path", worktree_text ? nlohmann::json(*worktree_text) : nlohmann::json(nullptr)},
    };
}

void run_background_subagent(ChildRun run, async::CancellationToken token, std::shared_ptr<tasks::TaskManager> tasks) {
    const std::string agent_id = run.agent_id;
    run.config.cancellation = token;
    run.system_prompt = subagent_prompt_sections(run.definition, run.system_prompt);
    // The parent call's stop belongs to the call that launched this run, which has long returned.
    run.stop = {};
    run.context.stop = {};
    auto outcome = run_child_session(std::move(run));
    if (outcome) {
        warn_on_write_failure(tasks->complete(agent_id, std::move(outcome->final_text)));
    } else if (outcome.error().is<AgentError::Cancelled>()) {
        warn_on_write_failure(tasks->cancel(agent_id, "cancelled"));
    } else {
        warn_on_write_failure(tasks->mark_failed(agent_id, outcome.error().display()));
    }
    tasks->remove_cancel_handle(agent_id);
}

}  // namespace orvik::subagents

// Launching a background child and recording how it ended.
#include "subagents/background_run.hpp"

#include <nlohmann/json.hpp>

#include "async/task_set.hpp"
#include "runtime/child_usage.hpp"
#include "subagents/subagent_tool.hpp"
#include "tasks/task_manager.hpp"
#include "trace/trace.hpp"

namespace orvik::subagents {

namespace {

constexpr std::string_view kTarget = "orvik_agent::subagent";

void warn_on_write_failure(const tasks::WriteWarning& warning) {
    if (warning) trace::warn(kTarget, "failed to write subagent task", {{"error", *warning}});
}

// Ends the record of a run that never started (its job dropped while it waited
// for a slot, as the program closes): such a record must not stay in progress.
class CancelUnlessStarted {
public:
    CancelUnlessStarted(std::shared_ptr<tasks::TaskManager> tasks, std::string id)
        : tasks_(std::move(tasks)), id_(std::move(id)) {}
    CancelUnlessStarted(CancelUnlessStarted&& other) noexcept
        : tasks_(std::move(other.tasks_)), id_(std::move(other.id_)) {}
    CancelUnlessStarted(const CancelUnlessStarted&) = delete;
    CancelUnlessStarted& operator=(const CancelUnlessStarted&) = delete;
    CancelUnlessStarted& operator=(CancelUnlessStarted&&) = delete;
    ~CancelUnlessStarted() {
        if (!tasks_) return;
        warn_on_write_failure(tasks_->cancel(id_, "cancelled"));
        tasks_->remove_cancel_handle(id_);
    }
    void started() { tasks_.reset(); }

private:
    std::shared_ptr<tasks::TaskManager> tasks_;
    std::string id_;
};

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
    warn_on_write_failure(tasks->insert_owned(std::move(task)));
    tasks->register_cancel_handle(agent_id, token);

    // At most kMaxBackgroundChildren run at once; the rest wait in the set, in launch order.
    (void)tool.background_runs().spawn([run = std::move(run), token, tasks, unstarted = CancelUnlessStarted(tasks, agent_id)](
                                           std::stop_token closing) mutable {
        unstarted.started();
        // The program closing (the tool going away) ends the child like task_stop does.
        std::stop_callback cancel_on_close(closing, [token] { token.cancel(); });
        run_background_subagent(std::move(run), token, std::move(tasks));
    });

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
    // What it spends counts in the parent's turn during which it ends.
    auto parent_usage = std::exchange(run.usage, std::make_shared<runtime::ChildUsage>());
    auto spent = run.usage;
    // Stopped while it waited for its turn: no session is started for it.
    auto outcome = token.is_cancelled() ? Result<ChildRunOutcome>(std::unexpected(AgentError::cancelled()))
                                        : run_child_session(std::move(run));
    if (parent_usage) parent_usage->add_all(spent->take());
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

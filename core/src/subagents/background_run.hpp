// Background sub-agent runs: a task record per child, its own cancellation token, and the detached body that records the end.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "async/cancellation_token.hpp"
#include "subagents/agent_mode.hpp"

namespace orvik::tasks {
class TaskManager;
}

namespace orvik::subagents {

// Records the run as an InProgress task (id = agent id), registers a fresh
// token under it, starts the child on the tool's background set and answers
// at once with {"status": "async_launched", ...}. `run.system_prompt` is the
// resolved prompt; the body builds the child's sections from it. The tool's
// configuration must hold a task manager.
nlohmann::json launch_background_subagent(const SubagentTool& tool, ChildRun run, const std::string& description,
                                          const std::string& prompt, const std::optional<std::string>& worktree_text);

// The spawned body: runs the child under `token` and completes, cancels or
// fails the task, then forgets the token.
void run_background_subagent(ChildRun run, async::CancellationToken token, std::shared_ptr<tasks::TaskManager> tasks);

}  // namespace orvik::subagents

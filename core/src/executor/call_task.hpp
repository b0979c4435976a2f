// The body of one call's thread: events around the invocation, under a guard that turns a throw into a result.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <variant>

#include "async/queue.hpp"
#include "executor/events.hpp"
#include "executor/settings.hpp"
#include "tool/registry.hpp"
#include "tool/tool.hpp"

namespace orvik::executor {

// The unbounded channel from a batch's call threads to the executor. Sends
// never block; a call thread's last item is always TaskEnded.
class EventChannel {
public:
    struct TaskEnded {};
    struct Item {
        std::size_t position = 0;
        std::variant<ExecutorEvent, TaskEnded> payload;
    };

    void send(Item item) { queue_.send(std::move(item)); }
    // The next item, or nothing once `stop` is requested.
    std::optional<Item> receive(std::stop_token stop);

private:
    async::Queue<Item> queue_;
};

struct ScheduledCall {
    ToolCall call;
    tool::ToolContext context;
    std::size_t position = 0;
};

// Runs one call: Started, progress, approval events, Completed, Result, then
// TaskEnded. Whatever the invocation throws becomes an execution_panic result.
// Settings and registry are read-only, so the calls of a phase share them.
void run_tool_call_task(ScheduledCall scheduled, std::shared_ptr<const ToolCallSettings> settings,
                        std::shared_ptr<const tool::ToolRegistry> registry, std::shared_ptr<EventChannel> channel,
                        std::stop_token stop);

// Ends a call that never ran (its thread could not be started) the way a
// call that panicked before Started ends: Completed and an execution_panic
// Result carrying `reason`, then TaskEnded.
void end_unstarted_tool_call(const ScheduledCall& scheduled, const ToolCallSettings& settings,
                             const std::shared_ptr<EventChannel>& channel, std::stop_token stop, std::string reason);

}  // namespace orvik::executor

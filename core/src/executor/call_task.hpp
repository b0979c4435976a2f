// The body of one call's thread: events around the invocation, under a guard that turns a throw into a result.
#pragma once

#include "executor/events.hpp"
#include "executor/settings.hpp"
#include "tool/registry.hpp"
#include "tool/tool.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <variant>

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

    void send(Item item);
    // The next item, or nothing once `stop` is requested.
    std::optional<Item> receive(std::stop_token stop);

private:
    std::mutex mutex_;
    std::condition_variable_any ready_;
    std::deque<Item> items_;
};

struct ScheduledCall {
    ToolCall call;
    tool::ToolContext context;
    std::size_t position = 0;
};

// Runs one call: Started, progress, approval events, Completed, Result, then
// TaskEnded. Whatever the invocation throws becomes an execution_panic result.
void run_tool_call_task(ScheduledCall scheduled, ToolCallSettings settings, tool::ToolRegistry registry,
                        std::shared_ptr<EventChannel> channel, std::stop_token stop);

}  // namespace orvik::executor

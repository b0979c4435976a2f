// One call's thread: progress forwarding, event order and the panic guard.
#include "executor/call_task.hpp"

#include <chrono>
#include <thread>

#include "executor/failure.hpp"
#include "executor/invoke.hpp"
#include "executor/summary.hpp"
#include "trace/trace.hpp"

namespace orvik::executor {

std::optional<EventChannel::Item> EventChannel::receive(std::stop_token stop) {
    // Most events follow each other within microseconds; a short spin saves
    // the sleep and wake-up a blocking wait would cost for each of them.
    const auto spin_until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
    do {
        if (auto item = queue_.try_pop()) return item;
        std::this_thread::yield();
    } while (!stop.stop_requested() && std::chrono::steady_clock::now() < spin_until);
    auto popped = queue_.pop(stop);
    if (auto* item = std::get_if<Item>(&popped)) return std::move(*item);
    return std::nullopt;
}

namespace {

// Forwards a call's progress until the invocation has finished; reports made
// later (a timed-out execution still unwinding) are dropped so that nothing
// follows the call's Completed.
struct ProgressGate {
    std::mutex mutex;
    bool open = true;

    void close() {
        std::lock_guard lock(mutex);
        open = false;
    }
};

struct GateCloser {
    std::shared_ptr<ProgressGate> gate;
    ~GateCloser() { gate->close(); }
};

// Sends TaskEnded however the thread body leaves.
struct EndMarker {
    std::shared_ptr<EventChannel> channel;
    std::size_t position;
    ~EndMarker() {
        try {
            channel->send({position, EventChannel::TaskEnded{}});
        } catch (...) {
        }
    }
};

void run_guarded(const ScheduledCall& scheduled, const ToolCallSettings& settings, const tool::ToolRegistry& registry,
                 const std::shared_ptr<EventChannel>& channel, std::stop_token stop) {
    const ToolCall& call = scheduled.call;
    const std::size_t position = scheduled.position;
    auto send = [&](ExecutorEvent event) { channel->send({position, std::move(event)}); };

    std::string detail = summarize_tool_arguments(call.name, call.arguments);
    send(event::Started{call.id, call.name, detail});

    auto gate = std::make_shared<ProgressGate>();
    GateCloser closer{gate};
    tool::ToolContext context = scheduled.context;
    context.stop = stop;
    context.progress = tool::ProgressSender([gate, channel, position, name = call.name](tool::ToolProgressUpdate u) {
        std::lock_guard lock(gate->mutex);
        if (!gate->open) return;
        channel->send(
            {position, event::Progress{std::move(u.tool_call_id), name, std::move(u.message), std::move(u.data)}});
    });

    Invocation invocation = invoke_tool(settings, call, std::move(context), registry, registry.get(call.name));
    gate->close();
    for (auto& approval : invocation.events) send(std::move(approval));
    const ToolResult& result = invocation.result;
    std::optional<std::string> error_detail;
    if (result.is_error) error_detail = result_text(result.content);
    send(event::Completed{result.tool_call_id, result.name, result.is_error, std::move(error_detail)});
    send(event::Result{std::move(invocation.result)});
}

void send_panic_result(const ScheduledCall& scheduled, const ToolCallSettings& settings, EventChannel& channel,
                       std::stop_token stop, const std::string& panic) {
    const ToolCall& call = scheduled.call;
    trace::warn("orvik_agent::executor::stream", "tool invocation panicked: " + panic,
                {{"tool", call.name}, {"tool_call_id", call.id}});
    tool::ToolContext context = scheduled.context;
    context.stop = stop;
    record_tool_execution(settings, call, context, FailureKind::ExecutionPanic, panic);
    channel.send({scheduled.position, event::Completed{call.id, call.name, true, panic}});
    channel.send(
        {scheduled.position,
         event::Result{ToolResult{call.id, call.name,
                                  tool_error_json(failure_kind_name(FailureKind::ExecutionPanic), panic), true}}});
}

}  // namespace

void run_tool_call_task(ScheduledCall scheduled, std::shared_ptr<const ToolCallSettings> settings,
                        std::shared_ptr<const tool::ToolRegistry> registry, std::shared_ptr<EventChannel> channel,
                        std::stop_token stop) {
    EndMarker end{channel, scheduled.position};
    std::string panic;
    try {
        run_guarded(scheduled, *settings, *registry, channel, stop);
        return;
    } catch (const std::exception& e) {
        panic = e.what();
    } catch (...) {
        panic = "tool invocation panicked";
    }
    try {
        send_panic_result(scheduled, *settings, *channel, stop, panic);
    } catch (...) {
        // Out of memory while reporting: the TaskEnded above still frees the batch.
    }
}

void end_unstarted_tool_call(const ScheduledCall& scheduled, const ToolCallSettings& settings,
                             const std::shared_ptr<EventChannel>& channel, std::stop_token stop, std::string reason) {
    EndMarker end{channel, scheduled.position};
    try {
        send_panic_result(scheduled, settings, *channel, stop, reason);
    } catch (...) {
    }
}

}  // namespace orvik::executor

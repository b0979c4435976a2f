// Session creation, notices and the repair of unanswered tool calls.
#include "runtime/session.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>

namespace orvik::runtime {
namespace {

// Builds sessions from a validated configuration and keeps their history well formed: notices go
// in as system messages, and unanswered tool calls get error results. Session ids combine the
// clock, the process id and this process-wide counter, so two sessions created in the same
// nanosecond still differ.
std::atomic<std::uint64_t> g_session_sequence{0};

std::string new_session_id() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    const auto sequence = g_session_sequence.fetch_add(1) + 1;
    return fmt::format("session-{}-{}-{}", nanos < 0 ? 0 : nanos, static_cast<long>(::getpid()), sequence);
}

}  // namespace

Result<AgentSession> AgentSession::create(AgentConfig config) {
    if (auto valid = config.validate(); !valid) return std::unexpected(std::move(valid.error()));
    AgentSession session;
    // Has to run before the configuration is moved below. With a prompt assembly set, the history
    // starts empty.
    if (!config.prompt_assembly && config.system_prompt)
        session.messages.push_back(Message::system(*config.system_prompt));
    session.config = std::move(config);
    // Drawn after validation, so a refused configuration uses up no number.
    session.session_id = new_session_id();
    session.read_state = std::make_shared<tools::ReadStateMap>();
    session.metrics = std::make_shared<SessionMetrics>();
    return session;
}

void AgentSession::push_notice(SystemNotice notice) {
    messages.push_back(Message::system(render_system_reminder(notice)));
}

void AgentSession::close_dangling_tool_calls() {
    // Only the last message is examined. Once results are appended it is no longer an assistant
    // message, so a second call adds nothing.
    if (messages.empty() || messages.back().role != Role::Assistant) return;
    std::vector<ToolResult> results;
    for (const auto& block : messages.back().blocks) {
        const auto* call = std::get_if<ToolCall>(&block);
        if (!call) continue;
        results.push_back(
            {call->id, call->name,
             nlohmann::json{{"error",
                             {{"kind", "cancelled"},
                              {"message", "Tool execution was interrupted before a result was recorded."}}}},
             true});
    }
    if (!results.empty()) messages.push_back(Message::tool_results(std::move(results)));
}

InputQueue closed_input_queue() {
    auto queue = std::make_shared<async::Queue<std::string>>();
    // Closed before it is handed out, so no caller can send into it.
    queue->close();
    return queue;
}

}  // namespace orvik::runtime

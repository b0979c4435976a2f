// The streaming tool executor: runs the tool calls of one reply in batches and streams their events.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "async/stream.hpp"
#include "executor/events.hpp"
#include "executor/settings.hpp"
#include "tool/registry.hpp"

namespace orvik::executor {

// What one tool phase hands the executor besides the calls.
struct ToolPhase {
    std::string session_id;
    std::uint64_t turn_id = 0;
    ToolCallSettings settings;
    tool::ToolRegistry registry;
    std::shared_ptr<const tool::ConversationSnapshot> conversation;
    std::shared_ptr<tools::ReadStateMap> read_state;
};

// Consecutive concurrency-safe calls run together (at most
// `tool_concurrency_limit` at once), every other call alone, each on a thread
// of its own. Results arrive in call order. Nothing runs before the first
// next(); destroying the stream stops and joins every running call and starts
// no new one.
async::StreamPtr<ExecutorEvent> execute_tool_calls_streaming(std::vector<ToolCall> calls, ToolPhase phase);

}  // namespace orvik::executor
